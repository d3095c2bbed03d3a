// Conditional and range requests through the directory file server, with the response
// headers that the extra-header wrapper would have set standing in front.
#include "server/conditional.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/multipart.h"
#include "server/file_server.h"
#include "server/range_selection.h"
#include "support/pattern.h"
#include "support/recording_writer.h"
#include "support/temp_tree.h"
#include "support/test_request.h"

namespace server {
namespace {

using testing_support::Pattern;
using testing_support::RecordingWriter;
using testing_support::SetMtime;
using testing_support::TempTree;
using testing_support::TestRequest;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The file's modification time: a whole second T plus half a second, which comparisons
// with header dates drop.
constexpr time_t kT = 1700000000;
// This is kT written out. The two dates after it lie one second to either side, so a comparison
// that is off by a single second changes a status below.
constexpr char kDateT[] = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr char kDateBefore[] = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr char kDateAfter[] = "Tue, 14 Nov 2023 22:13:21 GMT";
// For a file dated at the epoch, which stands for no date at all.
constexpr char kDateEpoch[] = "Thu, 01 Jan 1970 00:00:00 GMT";
// One second before the epoch. If the epoch counted as a real date, a file dated there would be
// newer than this, and If-Unmodified-Since would answer 412 instead of 200.
constexpr char kDateBeforeEpoch[] = "Wed, 31 Dec 1969 23:59:59 GMT";

// One part of a multipart body. Header names are kept in the letter case they were sent in, and a
// repeated name would keep its last value only.
struct Part {
  std::map<std::string, std::string> headers;
  std::string data;
};

// Splits a multipart body at `boundary`, holding it to the exact layout: the first
// delimiter at the very start, CRLF line ends, the closing delimiter at the very end.
// Returns nothing when the body breaks that layout.
std::optional<std::vector<Part>> parseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  // The CRLF in front of a delimiter belongs to the delimiter and not to the data before it, so it
  // is cut off here and in `between`. Otherwise each part's data would come out two bytes too
  // long.
  const std::string close = "\r\n" + delim + "--\r\n";
  if (!body.starts_with(delim + "\r\n") || !body.ends_with(close)) return std::nullopt;
  body.remove_suffix(close.size());
  // What remains runs from the first part's headers to the last byte of the last part's data. With
  // boundary "b", a body of "--b", CRLF, "X: 1", CRLF, CRLF, "ab" and the closing delimiter is now
  // "X: 1", CRLF, CRLF, "ab".
  body.remove_prefix(delim.size() + 2);
  std::vector<Part> parts;
  const std::string between = "\r\n" + delim + "\r\n";
  for (;;) {
    const size_t end = body.find(between);
    // In the last part `end` is npos, and substr then takes all that is left.
    std::string_view part = body.substr(0, end);
    const size_t blank = part.find("\r\n\r\n");
    if (blank == std::string_view::npos) return std::nullopt;
    Part p;
    // The two extra bytes keep the CRLF of the last header line, so that the loop finds a line end
    // for each header. In the example above the blank line is found at 4, the head is the first 6
    // bytes and the data starts at 8.
    std::string_view head = part.substr(0, blank + 2);
    while (!head.empty()) {
      const size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      const size_t colon = line.find(": ");
      if (colon == std::string_view::npos) return std::nullopt;
      p.headers[std::string(line.substr(0, colon))] = line.substr(colon + 2);
      head.remove_prefix(eol + 2);
    }
    p.data = part.substr(blank + 4);
    parts.push_back(std::move(p));
    // This is the one way out with a result: no further delimiter was found, and the closing one
    // was already checked and removed.
    if (end == std::string_view::npos) return parts;
    body.remove_prefix(end + between.size());
  }
}

class ConditionalTest : public ::testing::Test {
 protected:
  // The members are set up in the order they are declared, so tree_ exists by the time server_
  // asks it for a path. The server is given the directory before the files in it are written.
  ConditionalTest() : content_(Pattern(1000)), server_(tree_.Path("site")) {
    tree_.File("site/f.txt", content_);
    tree_.File("site/empty.txt", "");
    tree_.File("site/epoch.txt", content_);
    tree_.File("site/dir/a.txt", "a");
    // The half second matters at the exact date: if it were compared, the file would look newer
    // than kDateT, and If-Modified-Since at T would give 200 instead of 304.
    SetMtime(tree_.Path("site/f.txt"), kT, 500000000);
    SetMtime(tree_.Path("site/empty.txt"), kT, 0);
    SetMtime(tree_.Path("site/epoch.txt"), 0, 0);
    // Writing a.txt changes the directory's own modification time, so this has to come after the
    // files are in place.
    SetMtime(tree_.Path("site/dir"), kT, 0);
  }

  // Sends one request through the server into `w`. Each call needs a fresh writer, because the
  // extra headers and the recorded answer stay on it.
  void serve(RecordingWriter& w, const char* method, const char* target, const Fields& request,
             const Fields& extra) const {
    TestRequest req(method, target);
    // Names go in exactly as the case spells them, which is what lets the cases in lower and upper
    // case show that lookup ignores letter case.
    for (const auto& [name, value] : request) req.Headers().Add(name, value);
    // These must be set before the server runs, because it reads them: the Etag that If-Match,
    // If-None-Match and If-Range are compared with comes from here, and so does a Content-Type
    // that replaces the server's own.
    for (const auto& [name, value] : extra) w.Headers().Set(name, value);
    server_.ServeHTTP(w, req);
  }

  // This must stay declared before server_, whose initializer uses it.
  TempTree tree_;
  const std::string content_;
  FileServer server_;
};

// The cases also fix the order of the conditions. If-Match decides over If-Unmodified-Since, that
// one comes before If-None-Match, and If-None-Match sets If-Modified-Since aside even when its tag
// does not match and the date alone would have given 304.
TEST_F(ConditionalTest, HeadersAgainstFileState) {
  const std::string whole = content_;
  const std::string none;
  const char* absent = nullptr;
  // With this tag in front, a weak W/"v1" still matches for If-None-Match and gives 304. If-Match
  // asks for a strong match, so the same weak tag gives 412 there.
  const Fields etag = {{"Etag", "\"v1\""}};
  struct Case {
    const char* name;
    // The method changes the outcome: If-None-Match with "*" gives 304 on GET and HEAD but 412 on
    // POST, and If-Modified-Since and If-Range are ignored on POST. HEAD gets the status and
    // headers of a GET with an empty body.
    const char* method;
    const char* target;
    Fields request;
    // On a 304 the extra Content-Type and Content-Encoding are removed while other fields such as
    // X-Extra stay. On a 200 a Content-Encoding leaves the answer without a Content-Length, but a
    // 206 still has one.
    Fields extra;
    int status;
    std::map<std::string, const char*> want;  // null: the header is absent
    // "?" stands for a body that is not compared; the listings use it.
    std::string body;
  };
  // Range numbers are worked out on 1000 bytes. "bytes=-100" starts at 1000 - 100 = 900, and
  // "bytes=990-2000" is clipped to 990-999, which is 10 bytes. "bytes=0-999,0-999" asks for 2000
  // bytes, more than the file holds, so the whole file is sent with 200. An empty set and a range
  // on an empty file also give 200.
  const Case cases[] = {
      // If-Modified-Since, in the three date forms.
      {"ims at T",
       "GET",
       "/f.txt",
       {{"If-Modified-Since", kDateT}},
       {},
       304,
       {{"Last-Modified", kDateT}, {"Content-Type", absent}, {"Content-Length", absent}},
       none},
      {"ims after T", "GET", "/f.txt", {{"If-Modified-Since", kDateAfter}}, {}, 304, {}, none},
      {"ims rfc850",
       "GET",
       "/f.txt",
       {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}},
       {},
       304,
       {},
       none},
      {"ims asctime",
       "HEAD",
       "/f.txt",
       {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}},
       {},
       304,
       {},
       none},
      {"ims before T",
       "GET",
       "/f.txt",
       {{"If-Modified-Since", kDateBefore}},
       {},
       200,
       {{"Content-Length", "1000"}},
       whole},
      {"ims not a date", "GET", "/f.txt", {{"If-Modified-Since", "yesterday"}}, {}, 200, {}, whole},
      {"ims on POST", "POST", "/f.txt", {{"If-Modified-Since", kDateT}}, {}, 200, {}, whole},
      {"ims epoch on a file of no date",
       "GET",
       "/epoch.txt",
       {{"If-Modified-Since", kDateEpoch}},
       {},
       200,
       {{"Last-Modified", absent}},
       whole},
      // If-None-Match.
      {"inm wildcard GET", "GET", "/f.txt", {{"If-None-Match", "*"}}, {}, 304, {}, none},
      {"inm wildcard HEAD", "HEAD", "/f.txt", {{"If-None-Match", "*"}}, {}, 304, {}, none},
      {"inm wildcard POST", "POST", "/f.txt", {{"If-None-Match", "*"}}, {}, 412, {}, none},
      {"inm tag beats ims",
       "GET",
       "/f.txt",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kDateT}},
       {},
       200,
       {},
       whole},
      {"inm etag",
       "GET",
       "/f.txt",
       {{"If-None-Match", "\"v1\""}},
       etag,
       304,
       {{"Etag", "\"v1\""}, {"Last-Modified", absent}},
       none},
      // Field names in any letter case.
      {"inm in lower case",
       "GET",
       "/f.txt",
       {{"if-none-match", "\"v1\""}},
       etag,
       304,
       {{"Etag", "\"v1\""}},
       none},
      {"ims in upper case", "GET", "/f.txt", {{"IF-MODIFIED-SINCE", kDateT}}, {}, 304, {}, none},
      {"range in upper case",
       "GET",
       "/f.txt",
       {{"RANGE", "bytes=0-99"}},
       {},
       206,
       {{"Content-Range", "bytes 0-99/1000"}},
       whole.substr(0, 100)},
      {"inm weak etag",
       "GET",
       "/f.txt",
       {{"If-None-Match", "\"x\", W/\"v1\""}},
       etag,
       304,
       {{"Last-Modified", absent}},
       none},
      {"inm other etag", "GET", "/f.txt", {{"If-None-Match", "\"v2\""}}, etag, 200, {}, whole},
      // If-Match and If-Unmodified-Since.
      {"im tag without etag", "GET", "/f.txt", {{"If-Match", "\"x\""}}, {}, 412, {}, none},
      {"im wildcard", "GET", "/f.txt", {{"If-Match", "*"}}, {}, 200, {}, whole},
      {"im etag in list", "PUT", "/f.txt", {{"If-Match", "\"v2\", \"v1\""}}, etag, 200, {}, whole},
      {"im weak etag", "GET", "/f.txt", {{"If-Match", "W/\"v1\""}}, etag, 412, {}, none},
      {"im malformed before match",
       "GET",
       "/f.txt",
       {{"If-Match", "v1, \"v1\""}},
       etag,
       412,
       {},
       none},
      {"ius before T", "GET", "/f.txt", {{"If-Unmodified-Since", kDateBefore}}, {}, 412, {}, none},
      {"ius at T", "GET", "/f.txt", {{"If-Unmodified-Since", kDateT}}, {}, 200, {}, whole},
      {"ius not a date", "GET", "/f.txt", {{"If-Unmodified-Since", "soon"}}, {}, 200, {}, whole},
      {"ius on a file of no date",
       "GET",
       "/epoch.txt",
       {{"If-Unmodified-Since", kDateBeforeEpoch}},
       {},
       200,
       {},
       whole},
      {"im decides over ius",
       "GET",
       "/f.txt",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kDateBefore}},
       {},
       200,
       {},
       whole},
      {"ius before inm",
       "GET",
       "/f.txt",
       {{"If-Unmodified-Since", kDateBefore}, {"If-None-Match", "*"}},
       {},
       412,
       {},
       none},
      // Range.
      {"range first bytes",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-99"}},
       {},
       206,
       {{"Content-Range", "bytes 0-99/1000"},
        {"Content-Length", "100"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", "text/plain; charset=utf-8"}},
       whole.substr(0, 100)},
      {"range of every byte",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-999"}},
       {},
       206,
       {{"Content-Range", "bytes 0-999/1000"}, {"Content-Length", "1000"}},
       whole},
      {"range open",
       "GET",
       "/f.txt",
       {{"Range", "bytes=900-"}},
       {},
       206,
       {{"Content-Range", "bytes 900-999/1000"}},
       whole.substr(900)},
      {"range suffix",
       "GET",
       "/f.txt",
       {{"Range", "bytes=-100"}},
       {},
       206,
       {{"Content-Range", "bytes 900-999/1000"}},
       whole.substr(900)},
      {"range clipped",
       "GET",
       "/f.txt",
       {{"Range", "bytes=990-2000"}},
       {},
       206,
       {{"Content-Range", "bytes 990-999/1000"}, {"Content-Length", "10"}},
       whole.substr(990)},
      {"range past the end",
       "GET",
       "/f.txt",
       {{"Range", "bytes=1000-"}},
       {},
       416,
       {{"Content-Range", "bytes */1000"}},
       "invalid range: failed to overlap\n"},
      {"range suffix of 0",
       "GET",
       "/f.txt",
       {{"Range", "bytes=-0"}},
       {},
       416,
       {{"Content-Range", "bytes */1000"}},
       "invalid range: failed to overlap\n"},
      {"range other unit",
       "GET",
       "/f.txt",
       {{"Range", "items=0-5"}},
       {},
       416,
       {{"Content-Range", absent}},
       "invalid range\n"},
      {"range backwards",
       "GET",
       "/f.txt",
       {{"Range", "bytes=5-1"}},
       {},
       416,
       {},
       "invalid range\n"},
      {"range not numbers",
       "GET",
       "/f.txt",
       {{"Range", "bytes=abc"}},
       {},
       416,
       {},
       "invalid range\n"},
      {"range huge number",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-99999999999999999999"}},
       {},
       416,
       {},
       "invalid range\n"},
      {"range empty set",
       "GET",
       "/f.txt",
       {{"Range", "bytes="}},
       {},
       200,
       {{"Content-Range", absent}},
       whole},
      {"range more than the file",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-999,0-999"}},
       {},
       200,
       {{"Content-Range", absent}, {"Content-Length", "1000"}},
       whole},
      {"range of empty file",
       "GET",
       "/empty.txt",
       {{"Range", "bytes=0-99"}},
       {},
       200,
       {{"Content-Length", "0"}},
       none},
      {"suffix of empty file", "GET", "/empty.txt", {{"Range", "bytes=-5"}}, {}, 200, {}, none},
      {"range on HEAD",
       "HEAD",
       "/f.txt",
       {{"Range", "bytes=0-99"}},
       {},
       206,
       {{"Content-Range", "bytes 0-99/1000"}, {"Content-Length", "100"}},
       none},
      // If-Range.
      {"if-range date T",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-99"}, {"If-Range", kDateT}},
       {},
       206,
       {},
       whole.substr(0, 100)},
      {"if-range other date",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-99"}, {"If-Range", kDateAfter}},
       {},
       200,
       {},
       whole},
      {"if-range tag without etag",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-99"}, {"If-Range", "\"v1\""}},
       {},
       200,
       {},
       whole},
      {"if-range etag",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-99"}, {"If-Range", "\"v1\""}},
       etag,
       206,
       {},
       whole.substr(0, 100)},
      {"if-range weak etag",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-99"}, {"If-Range", "W/\"v1\""}},
       {{"Etag", "W/\"v1\""}},
       200,
       {},
       whole},
      {"if-range garbage",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-99"}, {"If-Range", "never"}},
       {},
       200,
       {},
       whole},
      {"if-range on POST",
       "POST",
       "/f.txt",
       {{"Range", "bytes=0-99"}, {"If-Range", kDateAfter}},
       {},
       206,
       {{"Content-Range", "bytes 0-99/1000"}},
       whole.substr(0, 100)},
      {"if-range epoch on a file of no date",
       "GET",
       "/epoch.txt",
       {{"Range", "bytes=0-99"}, {"If-Range", kDateEpoch}},
       {},
       200,
       {},
       whole},
      // Extra headers.
      {"extra type on a range",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-9"}},
       {{"Content-Type", "text/x-extra"}},
       206,
       {{"Content-Type", "text/x-extra"}},
       whole.substr(0, 10)},
      {"extra type and encoding on 304",
       "GET",
       "/f.txt",
       {{"If-Modified-Since", kDateT}},
       {{"Content-Type", "text/x-extra"}, {"Content-Encoding", "gzip"}, {"X-Extra", "1"}},
       304,
       {{"Content-Type", absent}, {"Content-Encoding", absent}, {"X-Extra", "1"}},
       none},
      {"encoding on the whole file",
       "GET",
       "/f.txt",
       {},
       {{"Content-Encoding", "gzip"}},
       200,
       {{"Content-Length", absent}},
       whole},
      {"encoding on a range",
       "GET",
       "/f.txt",
       {{"Range", "bytes=0-9"}},
       {{"Content-Encoding", "gzip"}},
       206,
       {{"Content-Length", "10"}},
       whole.substr(0, 10)},
      // A listing honours If-Modified-Since alone.
      {"listing ims",
       "GET",
       "/dir/",
       {{"If-Modified-Since", kDateT}},
       {},
       304,
       {{"Last-Modified", absent}},
       none},
      {"listing ims before",
       "GET",
       "/dir/",
       {{"If-Modified-Since", kDateBefore}},
       {},
       200,
       {{"Last-Modified", kDateT}},
       "?"},
      {"listing ignores the rest",
       "GET",
       "/dir/",
       {{"If-None-Match", "*"}, {"If-Match", "\"x\""}, {"Range", "bytes=0-0"}},
       {},
       200,
       {{"Content-Range", absent}},
       "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    serve(w, c.method, c.target, c.request, c.extra);
    EXPECT_EQ(w.status(), c.status);
    for (const auto& [name, value] : c.want) {
      SCOPED_TRACE(name);
      // Presence is checked in both directions, so a null value fails the case when the header was
      // sent after all.
      EXPECT_EQ(w.SentHas(name), value != nullptr);
      if (value) {
        EXPECT_EQ(w.Sent(name), value);
      }
    }
    if (c.body != "?") {
      EXPECT_EQ(w.body, c.body);
    }
  }
}

// Parts come back in the order asked for and are not merged where they overlap: 500-599 and
// 550-999 are both sent in full. The ranges in that case add up to 100 + 100 + 450 = 650 bytes,
// within the file's 1000. A sum equal to the size is still answered in parts; only a larger one
// gives the whole file.
TEST_F(ConditionalTest, SeveralRangesMakeAMultipartBody) {
  const struct {
    const char* range;
    Fields extra;
    std::vector<std::pair<int, int>> want;  // first and last of each part
    // An extra Content-Type describes the content, so it moves into each part, while the response
    // itself has to carry the multipart type with the boundary.
    const char* part_type;
  } cases[] = {
      {"bytes=0-0,-1", {}, {{0, 0}, {999, 999}}, "text/plain; charset=utf-8"},
      {"bytes=500-599, 0-99,550-",
       {{"Content-Type", "text/x-extra"}},
       {{500, 599}, {0, 99}, {550, 999}},
       "text/x-extra"},
      // The lengths add up to the size exactly.
      {"bytes=0-499,500-999", {}, {{0, 499}, {500, 999}}, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    RecordingWriter w;
    serve(w, "GET", "/f.txt", {{"Range", c.range}}, c.extra);
    EXPECT_EQ(w.status(), 206);
    // With several ranges, Content-Range belongs in the parts, where it is checked below.
    EXPECT_FALSE(w.SentHas("Content-Range"));
    const std::string type(w.Sent("Content-Type"));
    const std::string prefix = "multipart/byteranges; boundary=";
    // The boundary is cut out of this value by position, so the test stops here if the prefix is
    // missing.
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60U);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The length is sent as a header and so has to count the delimiters and part headers as well
    // as the data.
    EXPECT_EQ(w.Sent("Content-Length"), std::to_string(w.body.size()));
    const auto parts = parseMultipart(w.body, boundary);
    ASSERT_TRUE(parts.has_value()) << w.body;
    ASSERT_EQ(parts->size(), c.want.size());
    for (size_t i = 0; i < parts->size(); ++i) {
      const auto [first, last] = c.want[i];
      const Part& p = (*parts)[i];
      // With exactly two headers, the lookups below account for the part's whole head.
      EXPECT_EQ(p.headers.size(), 2U);
      EXPECT_EQ(p.headers.at("Content-Range"),
                "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/1000");
      EXPECT_EQ(p.headers.at("Content-Type"), c.part_type);
      // Both ends are inclusive, hence the added one: 0-0 is 1 byte and 550-999 is 450.
      EXPECT_EQ(p.data, content_.substr(first, last - first + 1));
    }

    // HEAD gets the same head, with a boundary of its own, and no body.
    RecordingWriter head;
    serve(head, "HEAD", "/f.txt", {{"Range", c.range}}, c.extra);
    EXPECT_EQ(head.status(), 206);
    // The lengths agree although the boundaries differ, because a boundary has a fixed size.
    EXPECT_EQ(head.Sent("Content-Length"), w.Sent("Content-Length"));
    EXPECT_NE(head.Sent("Content-Type"), w.Sent("Content-Type"));
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.send_streams, 0);
  }
}

// Many tiny ranges cost a part's framing each: a body that would pass the content's size by
// more than kMaxMultipartOverhead gives way to the whole content.
TEST_F(ConditionalTest, MultipartFramingIsBoundedByTheContent) {
  // This has to be the type the server gives f.txt, since it is written into each part and so
  // enters the computed length.
  const std::string type = "text/plain; charset=utf-8";
  // The server picks its own boundary, but only the size of this one affects the length, so the
  // characters do not matter.
  const std::string any_boundary(platform::http::kBoundarySize, 'b');
  const uint64_t bound = content_.size() + kMaxMultipartOverhead;
  const auto length = [&](const std::string& range) {
    return platform::http::MultipartLength(range, 1000, type, any_boundary);
  };
  // One-byte parts up to less than a part's framing short of the bound, then a last part
  // that brings the body to the bound exactly or one byte past it.
  std::string ones = "bytes=-1";
  while (length(ones + ",-1,-1") < bound) ones += ",-1";
  // Asking for `last` bytes instead of one in the final part adds last - 1 bytes of data, which is
  // exactly the gap to the bound. With a gap of 40, `last` is 41 and the part covers 959-999.
  const uint64_t last = 1 + bound - length(ones + ",-1");
  // The part starts at 1000 - last, or one lower in the longer variant. Below 900 both starts are
  // at least 100, so Content-Range keeps its width and the length grows by data alone.
  ASSERT_LT(last, 900U);  // the last part's first position keeps its three digits
  const std::string at_bound = ones + ",-" + std::to_string(last);
  const std::string past_bound = ones + ",-" + std::to_string(last + 1);
  // These confirm the arithmetic first, so that a wrong status below points at the server and not
  // at the ranges built here.
  ASSERT_EQ(length(at_bound), bound);
  ASSERT_EQ(length(past_bound), bound + 1);

  // The two requests differ by a single byte, which pins the limit as inclusive: a body of exactly
  // `bound` bytes is still sent in parts.
  const struct {
    const char* name;
    const std::string& range;
    int status;
    uint64_t body_size;
  } cases[] = {
      {"at the bound", at_bound, 206, bound},
      {"one byte past it", past_bound, 200, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    serve(w, "GET", "/f.txt", {{"Range", c.range}}, {});
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Sent("Content-Length"), std::to_string(c.body_size));
    EXPECT_EQ(w.body.size(), c.body_size);
    // The multipart type must appear with 206 and must be gone with 200, so falling back to the
    // whole content may not leave it behind.
    EXPECT_EQ(w.Sent("Content-Type").starts_with("multipart/byteranges"), c.status == 206);
    if (c.status == 200) {
      EXPECT_EQ(w.body, content_);
    }
  }
}

}  // namespace
}  // namespace server
