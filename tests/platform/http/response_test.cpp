/*
 * Checks how a response turns what a handler did into a head, a framing and a list of body
 * segments. The tests follow the order a connection uses: Reset with the facts of the request,
 * then the handler's fields, status and writes, then Finish, after which the head, framing and
 * segments are read. Framing depends on the method, the HTTP version, the status, the body size
 * and any length the handler declared. Further tests compare two ways of giving fields, follow the
 * ownership of buffers and files, and reuse one response to see that nothing carries over.
 */
#include "platform/http/response.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/memory/policy.h"
#include "support/anonymous_file.h"

namespace platform::http {
namespace {

using Framing = Response::Framing;
using testing_support::AnonymousFile;

// Returns the value of the field `name` in a response head, if present.
std::optional<std::string> field(std::string_view head, std::string_view name) {
  // The line break in front ties the name to the start of a line, so a name that ends another name
  // is not found. The status line comes first, so even the first field has a break before it. The
  // search respects case, so callers give the name as it is sent.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  // The value runs up to the next line break. A field that is present but empty gives an empty
  // string, which differs from the nullopt of a missing one.
  const size_t start = at + key.size();
  return std::string(head.substr(start, head.find("\r\n", start) - start));
}

// Reads from /dev/zero fill any length at any offset, so a slice of any size is there to be read
// without preparing a file.
fs::UniqueFd devZero() { return fs::UniqueFd(::open("/dev/zero", O_RDONLY | O_CLOEXEC)); }

// The read end of a pipe whose write end is closed: a file that cannot be read at an
// offset, so its slices stay file segments.
fs::UniqueFd unseekable() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fs::UniqueFd();
  ::close(fds[1]);
  return fs::UniqueFd(fds[0]);
}

TEST(HttpResponseTest, Framing) {
  // The two bodies stand on either side of the size up to which the server counts the body itself.
  // With no declared length, 2048 bytes get a Content-Length, while 2049 are chunked on HTTP/1.1
  // and end with the connection on 1.0.
  const std::string small(2048, 'a');
  const std::string large(2049, 'b');
  const struct {
    const char* name;
    bool head_method;
    int minor;
    // What the request asked for. The response may still decide to close, which the last column
    // shows.
    bool keep_requested;
    std::function<void(Response&)> handler;
    // An empty optional means that the field must be absent from the head, not that its value is
    // unchecked.
    std::optional<std::string> length, transfer_encoding, connection;
    Framing framing;
    // Where closing marks the body's end, this is false even if the client asked to keep the
    // connection, since nothing else tells it that the body is complete.
    bool keep;
  } cases[] = {
      {"nothing written", false, 1, true, [](Response&) {}, "0", {}, {}, Framing::kLength, true},
      {"2048 bytes",
       false,
       1,
       true,
       [&](Response& w) { (void)w.Write(small); },
       "2048",
       {},
       {},
       Framing::kLength,
       true},
      {"2048 bytes in pieces",
       false,
       1,
       true,
       [&](Response& w) {
         (void)w.Write(small.substr(0, 1000));
         (void)w.SendFile(devZero(), 0, 1048);
       },
       "2048",
       {},
       {},
       Framing::kLength,
       true},
      {"2049 bytes on 1.1",
       false,
       1,
       true,
       [&](Response& w) { (void)w.Write(large); },
       {},
       "chunked",
       {},
       Framing::kChunked,
       true},
      {"file on 1.1",
       false,
       1,
       true,
       [](Response& w) { (void)w.SendFile(devZero(), 5, 9000); },
       {},
       "chunked",
       {},
       Framing::kChunked,
       true},
      {"2049 bytes on 1.0 keep-alive",
       false,
       0,
       true,
       [&](Response& w) { (void)w.Write(large); },
       {},
       {},
       "close",
       Framing::kClose,
       false},
      {"2049 bytes on plain 1.0",
       false,
       0,
       false,
       [&](Response& w) { (void)w.Write(large); },
       {},
       {},
       {},
       Framing::kClose,
       false},
      {"small on 1.0 keep-alive",
       false,
       0,
       true,
       [](Response& w) { (void)w.Write("hi"); },
       "2",
       {},
       "keep-alive",
       Framing::kLength,
       true},
      {"small on plain 1.0",
       false,
       0,
       false,
       [](Response& w) { (void)w.Write("hi"); },
       "2",
       {},
       {},
       Framing::kLength,
       false},
      {"1.1 asking to close",
       false,
       1,
       false,
       [](Response& w) { (void)w.Write("hi"); },
       "2",
       {},
       "close",
       Framing::kLength,
       false},
      {"declared length",
       false,
       1,
       true,
       [&](Response& w) {
         // The blanks around the number are dropped. The length equals the 2049 bytes written, so
         // it is used, and a body that would otherwise be chunked keeps a plain length.
         w.Headers().Set("Content-Length", " 2049 ");
         (void)w.Write(large);
       },
       "2049",
       {},
       {},
       Framing::kLength,
       true},
      {"declared length, short body",
       false,
       1,
       true,
       [](Response& w) {
         // Ten bytes are declared but five are written. The body is small enough to be counted, so
         // the true length replaces the declared one and the client does not wait for five more
         // bytes.
         w.Headers().Set("Content-Length", "10");
         (void)w.Write("short");
       },
       "5",
       {},
       {},
       Framing::kLength,
       true},
      {"declared length, long body",
       false,
       1,
       true,
       [&](Response& w) {
         // The declared 5 does not fit the 2049 bytes written, and a body of that size is not
         // given a counted length, so chunked framing takes over.
         w.Headers().Set("Content-Length", "5");
         (void)w.Write(large);
       },
       {},
       "chunked",
       {},
       Framing::kChunked,
       true},
      {"declared length, HEAD with another body length",
       true,
       1,
       true,
       [](Response& w) {
         // The body of a HEAD request is not sent, but it is counted: "longer body" has 11 bytes,
         // and that count wins over the declared 5.
         w.Headers().Set("Content-Length", "5");
         (void)w.Write("longer body");
       },
       "11",
       {},
       {},
       Framing::kNone,
       true},
      {"declared length on 1.0 keep-alive",
       false,
       0,
       true,
       [&](Response& w) {
         // A matching length marks the body's end, so the HTTP/1.0 connection can stay open. The
         // same body without the declaration has to close it.
         w.Headers().Set("Content-Length", "2049");
         (void)w.Write(large);
       },
       "2049",
       {},
       "keep-alive",
       Framing::kLength,
       true},
      {"invalid declared length is dropped",
       false,
       1,
       true,
       [](Response& w) {
         // The text is not a plain number, so it is dropped and the 2 bytes written are counted
         // instead.
         w.Headers().Set("Content-Length", "12x");
         (void)w.Write("hi");
       },
       "2",
       {},
       {},
       Framing::kLength,
       true},
      // Without a body the declared length would stand for the content: it must go.
      {"signed declared length is dropped",
       true,
       1,
       true,
       [](Response& w) { w.Headers().Set("Content-Length", "+2"); },
       {},
       {},
       {},
       Framing::kNone,
       true},
      // Without a body the declared length would stand for the content: it must go.
      {"declared length past int64 is dropped",
       true,
       1,
       true,
       [](Response& w) { w.Headers().Set("Content-Length", "99999999999999999999"); },
       {},
       {},
       {},
       Framing::kNone,
       true},
      {"HEAD with nothing written",
       true,
       1,
       true,
       [](Response&) {},
       {},
       {},
       {},
       Framing::kNone,
       true},
      {"HEAD with a small body",
       true,
       1,
       true,
       [](Response& w) { (void)w.Write("hello"); },
       "5",
       {},
       {},
       Framing::kNone,
       true},
      {"HEAD with a large body",
       true,
       1,
       true,
       [&](Response& w) { (void)w.Write(large); },
       {},
       {},
       {},
       Framing::kNone,
       true},
      {"HEAD with a large file on 1.0",
       true,
       0,
       true,
       [](Response& w) { (void)w.SendFile(devZero(), 0, 1 << 20); },
       {},
       {},
       "keep-alive",
       Framing::kNone,
       true},
      {"HEAD with a small length and no body",
       true,
       1,
       true,
       [](Response& w) { (void)w.DeclareLength(5); },
       "5",
       {},
       {},
       Framing::kNone,
       true},
      {"HEAD with a large length and no body",
       true,
       1,
       true,
       [](Response& w) { (void)w.DeclareLength(1 << 20); },
       {},
       {},
       {},
       Framing::kNone,
       true},
      {"HEAD with declared length",
       true,
       1,
       true,
       [](Response& w) { w.Headers().Set("Content-Length", "99"); },
       "99",
       {},
       {},
       Framing::kNone,
       true},
      {"204",
       false,
       1,
       true,
       [](Response& w) { w.WriteHeader(204); },
       {},
       {},
       {},
       Framing::kNone,
       true},
      {"204 drops a declared length",
       false,
       1,
       true,
       [](Response& w) {
         // A 204 response carries no Content-Length, so even a correct zero is taken out.
         w.Headers().Set("Content-Length", "0");
         w.WriteHeader(204);
       },
       {},
       {},
       {},
       Framing::kNone,
       true},
      {"304 keeps a declared length",
       false,
       1,
       true,
       [](Response& w) {
         // With 304 the length describes the content that the client already holds, not a body in
         // this response, so it stays although nothing is sent.
         w.Headers().Set("Content-Length", "50");
         w.WriteHeader(304);
       },
       "50",
       {},
       {},
       Framing::kNone,
       true},
      {"handler asks to close",
       false,
       1,
       true,
       [](Response& w) { w.Headers().Set("Connection", "keep-alive, Close"); },
       "0",
       {},
       "close",
       Framing::kLength,
       false},
      {"handler framing fields are the server's",
       false,
       1,
       true,
       [](Response& w) {
         // Neither value reaches the client: the body goes out as it was written, with a length of
         // 1, and the connection stays open. The one wish taken from Connection is close, as the
         // case before shows.
         w.Headers().Set("Transfer-Encoding", "gzip");
         w.Headers().Set("Connection", "upgrade");
         (void)w.Write("x");
       },
       "1",
       {},
       {},
       Framing::kLength,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    r.Reset(c.head_method, c.minor, c.keep_requested);
    c.handler(r);
    // Framing and head are settled here, once the whole body is known, so the checks have to come
    // after this call.
    r.Finish(false);
    const std::string_view head = r.Head();
    EXPECT_EQ(field(head, "Content-Length"), c.length) << head;
    EXPECT_EQ(field(head, "Transfer-Encoding"), c.transfer_encoding) << head;
    EXPECT_EQ(field(head, "Connection"), c.connection) << head;
    EXPECT_EQ(r.BodyFraming(), c.framing);
    EXPECT_EQ(r.KeepAlive(), c.keep);
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  }
}

TEST(HttpResponseTest, MustCloseOverridesKeepAlive) {
  for (int minor : {0, 1}) {
    SCOPED_TRACE(minor);
    Response r;
    r.Reset(false, minor, true);
    // The client asked to keep the connection, but the argument says that the server has to close
    // it. Both versions then say so in the head, as HTTP/1.1 would otherwise be taken to stay
    // open.
    r.Finish(true);
    EXPECT_FALSE(r.KeepAlive());
    EXPECT_EQ(field(r.Head(), "Connection"), "close");
  }
}

TEST(HttpResponseTest, StatusLineAndFields) {
  Response r;
  r.Reset(false, 1, true);
  // Outer blanks are trimmed, and the inner CR and LF each become a space, giving "one  two" with
  // two spaces. A value can therefore not start a header line of its own.
  r.Headers().Set("X-Multi", "  one\r\ntwo\n ");
  r.Headers().Add("x-multi", "\tthree");
  // Control characters become spaces while the inner tab stays. The last one is replaced and not
  // trimmed, so the line that is sent ends in a space.
  r.Headers().Set("X-Esc", "a\x1b[2Jb\x7f\tc\x01");
  // A blank cannot stand in a field name, so the whole field is left out of the head.
  r.Headers().Set("Bad Name", "dropped");
  r.Headers().Set("Empty", "");
  r.WriteHeader(404);
  r.WriteHeader(500);                     // ignored
  r.Headers().Set("X-Late", "not sent");  // after the status
  ASSERT_TRUE(r.Write("body").has_value());
  r.Finish(false);
  const std::string_view head = r.Head();
  EXPECT_TRUE(
      head.starts_with("HTTP/1.1 404 Not Found\r\nX-Multi: one  two\r\n"
                       "X-Multi: three\r\nX-Esc: a [2Jb \tc \r\nEmpty: \r\n"))
      << head;
  EXPECT_EQ(head.find("Bad Name"), std::string_view::npos);
  EXPECT_EQ(head.find("X-Late"), std::string_view::npos);
  EXPECT_EQ(r.StatusCode(), 404);

  // Date: the current time in the fixed format, unless the handler set one.
  const auto date = field(head, "Date");
  ASSERT_TRUE(date.has_value());
  // The fixed date format has 29 characters, as in "Tue, 15 Dec 2026 22:21:49 GMT".
  EXPECT_EQ(date->size(), 29u);
  EXPECT_TRUE(date->ends_with(" GMT")) << *date;

  Response own;
  own.Reset(false, 1, true);
  own.Headers().Set("Date", "Tue, 15 Dec 2026 22:21:49 GMT");
  own.Finish(false);
  EXPECT_EQ(field(own.Head(), "Date"), "Tue, 15 Dec 2026 22:21:49 GMT");
  // The first and the last occurrence are the same place, so the server did not add a second date
  // beside the handler's.
  EXPECT_EQ(own.Head().find("Date:"), own.Head().rfind("Date:"));
  EXPECT_TRUE(own.Head().starts_with("HTTP/1.1 200 OK\r\n"));
}

// The head with the date the server writes replaced, so that two heads written a second
// apart compare equal.
std::string withoutNow(std::string_view head) {
  // The pattern fits only a full date in the server's format. Presets such as "yesterday" or "now"
  // are left alone, so a difference in a handler's date still shows up. Being static, the
  // expression is compiled once for the many heads compared.
  static const std::regex now_date(
      "\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  return std::regex_replace(std::string(head), now_date, "\r\nDate: <now>\r\n");
}

// What a handler may have left in the header map before the status.
struct MapPreset {
  const char* name;
  std::function<void(Header&)> set;
};

const std::vector<MapPreset>& mapPresets() {
  static const std::vector<MapPreset> presets = {
      {"empty", [](Header&) {}},
      {"type", [](Header& h) { h.Set("Content-Type", "text/x-mine"); }},
      {"length", [](Header& h) { h.Set("Content-Length", "3"); }},
      {"two lengths",
       [](Header& h) {
         // The two lengths differ in case and value and have another field between them. A later
         // Set has to replace both and keep the first one's place, so the order around X-Between
         // is tested as well.
         h.Add("Content-Length", "4");
         h.Set("X-Between", "1");
         h.Add("content-length", "9");
       }},
      {"close", [](Header& h) { h.Set("Connection", "keep-alive, Close"); }},
      {"date", [](Header& h) { h.Set("Date", "yesterday"); }},
      {"lower-case duplicate",
       [](Header& h) {
         // Here too a name occurs twice with a field in between, but it is one that plays no part
         // in framing.
         h.Set("Accept-Ranges", "none");
         h.Set("X-Other", "o");
         h.Add("accept-ranges", "again");
       }},
      {"controls",
       [](Header& h) {
         // These values need trimming and blanking, and the last name is not a token. Both ways of
         // giving fields must clean the map's own entries alike.
         h.Set("X-Raw", " a\r\nb\x01 ");
         h.Set("Last-Modified", "\tsoon\x7f ");
         h.Set("Bad Name", "dropped");
       }},
      {"wrapper's fields",
       [](Header& h) {
         h.Set("X-Before", "b");
         h.Set("Etag", "\"e1\"");
         h.Set("Content-Encoding", "gzip");
         h.Set("Transfer-Encoding", "chunked");
         h.Set("X-After", "a");
       }},
  };
  return presets;
}

// Fields given with the status.
struct GivenFields {
  const char* name;
  std::vector<HeadField> fields;
};

const std::vector<GivenFields>& givenFields() {
  // The names are kept in static storage and built before the list below, whose last entry makes
  // its fields from them. They therefore last as long as the list does.
  static const std::vector<std::string> many_names = [] {
    std::vector<std::string> names;
    // X-F0 to X-F69 are 70 fields, more than a 64-bit word has bits.
    for (int i = 0; i < 70; ++i) names.push_back("X-F" + std::to_string(i));
    return names;
  }();
  static const std::vector<GivenFields> givens = {
      {"none", {}},
      {"file",
       {{"Last-Modified", "Thu, 02 Jan 2020 03:04:05 GMT"},
        {"Content-Type", "text/html; charset=utf-8"},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", "4"}}},
      {"range",
       {{"Content-Type", "text/plain"},
        {"Content-Range", "bytes 0-3/10"},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", "4"},
        {"X-Other", "given"}}},
      {"framing",
       {{"Connection", "close"},
        {"Date", "now"},
        {"Transfer-Encoding", "gzip"},
        {"Content-Length", "3000"},
        {"X-Between", "2"}}},
      {"raw values",
       {{"X-Raw", " \tx\r\n\x1b[2Jyz0123456789\t\n"},
        {"Content-Length", " 4 "},
        {"Empty", ""},
        {"Etag", "\"e2\""}}},
      {"bad length", {{"Content-Length", "4x"}, {"Accept-Ranges", "bytes"}}},
      {"more fields than bits",
       [] {
         std::vector<HeadField> fields;
         for (const std::string& n : many_names) fields.push_back({n, "v"});
         return fields;
       }()},
  };
  return givens;
}

// Expects the finished responses `got` and `want` to go out alike.
void expectAlike(const Response& got, const Response& want) {
  EXPECT_EQ(withoutNow(got.Head()), withoutNow(want.Head()));
  EXPECT_EQ(got.BodyFraming(), want.BodyFraming());
  EXPECT_EQ(got.KeepAlive(), want.KeepAlive());
  EXPECT_EQ(got.StatusCode(), want.StatusCode());
  // The counts must agree before the loop indexes both lists, so a mismatch leaves this helper at
  // once.
  ASSERT_EQ(got.Segments().size(), want.Segments().size());
  for (size_t i = 0; i < got.Segments().size(); ++i) {
    EXPECT_EQ(got.Memory(got.Segments()[i]), want.Memory(want.Segments()[i]));
  }
}

// Writes, for every method, version and body, one response that sets `g` into the header
// map and one that gives it with `status`, both after `p`, and expects the two alike.
void expectAlikeForEveryRequest(Response& via_map, Response& given, const MapPreset& p,
                                const GivenFields& g, int status) {
  // The three bodies have 0, 4 and 3000 bytes. Among the lengths that the presets and given fields
  // declare, 4 and 3000 fit one of these bodies and 3 fits none, so matching and mismatching
  // declarations both occur.
  const std::string large(3000, 'l');
  for (const bool head_method : {false, true}) {
    for (const int minor : {0, 1}) {
      for (const std::string_view body :
           {std::string_view(), std::string_view("body"), std::string_view(large)}) {
        SCOPED_TRACE(testing::Message()
                     << p.name << ", " << g.name << ", " << status << ", HEAD " << head_method
                     << ", 1." << minor << ", body " << body.size());
        // Both responses are reused from the case before. Reset has to clear the earlier fields,
        // status and body, or leftovers would show up as a difference in a later case.
        via_map.Reset(head_method, minor, true);
        given.Reset(head_method, minor, true);
        p.set(via_map.Headers());
        p.set(given.Headers());
        // Set is used and not Add, because a field given with the status is expected to replace
        // one of the same name in the map.
        for (const HeadField& f : g.fields) via_map.Headers().Set(f.name, f.value);
        via_map.WriteHeader(status);
        given.WriteHeaderWith(status, g.fields);
        // A status without a body may refuse the write. What counts here is that both responses
        // answer alike, not whether they accept it.
        EXPECT_EQ(via_map.Write(body).has_value(), given.Write(body).has_value());
        via_map.Finish(false);
        given.Finish(false);
        expectAlike(given, via_map);
      }
    }
  }
}

// The fields given with the status land where setting them into the header map would put
// them, with the same framing: for every kind of map the handler may leave, status, method,
// version and body. One pair of responses serves every case, as a connection's does.
TEST(HttpResponseTest, FieldsGivenWithTheStatusFrameAsTheHeaderMap) {
  Response via_map;
  Response given;
  for (const MapPreset& p : mapPresets()) {
    for (const GivenFields& g : givenFields()) {
      for (const int status : {200, 204, 304}) {
        // Nine presets, seven sets of fields and three statuses make 189 calls. Each runs 2
        // methods, 2 versions and 3 bodies, so 189 * 12 = 2268 pairs of responses are compared.
        expectAlikeForEveryRequest(via_map, given, p, g, status);
      }
    }
  }
}

// The head is the one of the status written first; given fields come too late for it.
TEST(HttpResponseTest, FieldsGivenAfterTheStatusAreNotSent) {
  Response r;
  r.Reset(false, 1, true);
  r.WriteHeader(404);
  const HeadField fields[] = {{"Content-Length", "0"}, {"X-Late", "1"}};
  r.WriteHeaderWith(200, fields);
  r.Finish(false);
  EXPECT_TRUE(r.Head().starts_with("HTTP/1.1 404 Not Found\r\n")) << r.Head();
  EXPECT_EQ(r.Head().find("X-Late"), std::string_view::npos);
  // The late fields are not left in the map either, so a handler that looks there does not take
  // them for sent.
  EXPECT_TRUE(r.Headers().Empty());
}

TEST(HttpResponseTest, WritesAreChecked) {
  // A declared length never cuts a body short: the server frames it by itself instead.
  Response r;
  r.Reset(false, 1, true);
  r.Headers().Set("X-Before", "1");
  // The wrong length stands between two other fields, so that taking it out would show if it
  // disturbed its neighbours.
  r.Headers().Set("Content-Length", "5");
  r.Headers().Set("X-After", "2");
  ASSERT_TRUE(r.Write("abc").has_value());
  // This write takes the body to 6 bytes, past the declared 5, and is still accepted in full.
  ASSERT_TRUE(r.Write("def").has_value());
  r.Finish(false);
  // Writes that follow one another are joined, so two calls give one segment.
  ASSERT_EQ(r.Segments().size(), 1u);
  EXPECT_EQ(r.Memory(r.Segments()[0]), "abcdef");
  EXPECT_EQ(field(r.Head(), "Content-Length"), "6");
  EXPECT_EQ(r.Head().find("Content-Length"), r.Head().rfind("Content-Length"));
  EXPECT_EQ(field(r.Head(), "X-Before"), "1");
  EXPECT_EQ(field(r.Head(), "X-After"), "2");
  EXPECT_TRUE(r.KeepAlive());

  Response none;
  none.Reset(false, 1, true);
  none.WriteHeader(304);
  // A 304 response has no body, so writing, sending a file and declaring a length are all refused.
  // The handler learns of it from the result.
  EXPECT_FALSE(none.Write("x").has_value());
  EXPECT_FALSE(none.SendFile(devZero(), 0, 1).has_value());

  EXPECT_FALSE(none.DeclareLength(1).has_value());

  Response head;
  head.Reset(true, 1, true);
  EXPECT_EQ(head.Write("counted, not kept").value(), 17u);
  // For HEAD a declared length is added to what was written: 17 + 3 = 20, the length in the head.
  // Nothing is stored, so there are no segments.
  EXPECT_EQ(head.DeclareLength(3).value(), 3u);
  head.Finish(false);
  EXPECT_TRUE(head.Segments().empty());
  EXPECT_EQ(field(head.Head(), "Content-Length"), "20");

  // A length without its body would leave the client waiting for bytes that never come.
  Response get;
  get.Reset(false, 1, true);
  EXPECT_FALSE(get.DeclareLength(10).has_value());
  get.Finish(false);
  // The refused declaration leaves no trace, and the response goes out as an empty one with length
  // 0.
  EXPECT_EQ(field(get.Head(), "Content-Length"), "0");
  EXPECT_EQ(get.BodyFraming(), Framing::kLength);
}

TEST(HttpResponseTest, SegmentsKeepTheirOrder) {
  Response r;
  r.Reset(false, 1, true);
  (void)r.Write("a");
  (void)r.Write("b");
  (void)r.SendFile(unseekable(), 7, 3);
  (void)r.Write("c");
  (void)r.SendFile(unseekable(), 0, 0);  // empty: nothing recorded
  r.Finish(false);
  const auto segs = r.Segments();
  // "a" and "b" share a segment, the file slice has its own, and "c" starts a new one because it
  // must follow the file's bytes. The length is 2 + 3 + 1 = 6.
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(r.Memory(segs[0]), "ab");
  EXPECT_TRUE(segs[1].file.Valid());
  EXPECT_EQ(segs[1].offset, 7u);
  EXPECT_EQ(segs[1].length, 3u);
  EXPECT_EQ(r.Memory(segs[2]), "c");
  EXPECT_EQ(field(r.Head(), "Content-Length"), "6");
}

// A small slice of a file is read into the body, so that it goes out with the head in one
// write; one that cannot be read whole there is left to be sent from the file.
TEST(HttpResponseTest, SmallFileSlicesJoinTheBody) {
  Response r;
  r.Reset(false, 1, true);
  (void)r.Write("<");
  // Five bytes from offset 6 are "world". They are read into the same memory as the brackets
  // around them, which gives the single segment "<world>".
  EXPECT_EQ(r.SendFile(AnonymousFile("hello world"), 6, 5).value(), 5u);
  (void)r.Write(">");
  // From offset 2 the file has 3 bytes left, not 10. The call still reports 10, and the slice
  // stays a file segment with its offset and length unchanged. The head therefore announces 7 + 10
  // = 17 bytes.
  EXPECT_EQ(r.SendFile(AnonymousFile("short"), 2, 10).value(), 10u);  // the file ends first
  r.Finish(false);
  const auto segs = r.Segments();
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(r.Memory(segs[0]), "<world>");
  EXPECT_TRUE(segs[1].file.Valid());
  EXPECT_EQ(segs[1].offset, 2u);
  EXPECT_EQ(segs[1].length, 10u);
  EXPECT_EQ(field(r.Head(), "Content-Length"), "17");
}

TEST(HttpResponseTest, HandedOverBuffersAreNotCopied) {
  Response r;
  r.Reset(false, 1, true);
  // 5000 characters are too many for a string's inline storage, so they live on the heap and a
  // move keeps their address.
  std::string big(5000, 'z');
  // The address is taken before the move, since the string gives up its buffer there. Finding the
  // same address in the segment shows that nothing was copied.
  const char* bytes = big.data();
  (void)r.Write("a");
  EXPECT_EQ(r.WriteOwned(std::move(big)).value(), 5000u);
  (void)r.Write("b");
  r.Finish(false);
  const auto segs = r.Segments();
  // The handed-over buffer stays a segment of its own: "a" is not merged into it, and "b" is not
  // appended to it.
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(r.Memory(segs[0]), "a");
  EXPECT_EQ(r.Memory(segs[1]).data(), bytes);
  EXPECT_EQ(r.Memory(segs[1]).size(), 5000u);
  EXPECT_EQ(r.Memory(segs[2]), "b");
  EXPECT_EQ(field(r.Head(), "Transfer-Encoding"), "chunked");

  Response head;
  head.Reset(true, 1, true);
  // HEAD counts the 10 bytes of a handed-over buffer and does not keep them.
  EXPECT_EQ(head.WriteOwned(std::string(10, 'x')).value(), 10u);
  head.Finish(false);
  EXPECT_TRUE(head.Segments().empty());
  EXPECT_EQ(field(head.Head(), "Content-Length"), "10");

  Response none;
  none.Reset(false, 1, true);
  none.WriteHeader(204);
  EXPECT_FALSE(none.WriteOwned("x").has_value());
}

// A response done with keeps no buffer that a large one grew, and the next response does
// not see the stop that its offloaded job was asked for.
TEST(HttpResponseTest, ADoneResponseKeepsNoLargeBufferNorItsStop) {
  Response r;
  r.Reset(false, 1, true);
  (void)r.Write(std::string(1 << 20, 'b'));
  r.Offload([](ResponseWriter&) {});
  // The stop is requested before the response is released and reset, so a token that outlived the
  // reset would still report it.
  r.StopOffloaded();
  r.Finish(false);
  r.Release();
  // The limits for head and body are in bytes, while the one for segments is a count and is
  // multiplied by the size of a segment. The 1 MiB body written above must not push the held
  // memory past their sum.
  EXPECT_LE(r.HeldBytes(), memory::kKeepResponseHead + memory::kKeepResponseBody +
                               memory::kKeepResponseSegments * sizeof(Response::Segment));
  r.Reset(false, 1, true);
  EXPECT_FALSE(r.StopToken().stop_requested());
}

TEST(HttpResponseTest, SendFailureReachesTheHandlerOfThatResponseOnly) {
  Response r;
  r.Reset(false, 1, true);
  std::string reported;
  // The callback writes into a local variable, so the test can see whether it ran and with which
  // message.
  r.OnSendFailure([&](const Error& err) { reported = err.Message(); });
  r.ReportSendFailure(Error("write: broken pipe"));
  EXPECT_EQ(reported, "write: broken pipe");

  reported.clear();
  // Reset drops the callback along with the rest of the old response. Otherwise a failure of the
  // next response would be reported to a handler that has nothing to do with it.
  r.Reset(false, 1, true);
  r.ReportSendFailure(Error("write: broken pipe"));
  EXPECT_EQ(reported, "");
}

}  // namespace
}  // namespace platform::http
