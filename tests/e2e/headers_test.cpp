// Extra response headers through the real binary: on every kind of response the route
// table produces, never on the replies the HTTP layer writes by itself.
#include <regex>

#include "e2e/harness.h"

namespace e2e {
namespace {

// The site tree that the tests below share. page.html is 12 bytes long, the figure behind the
// expected lengths and ranges; dir holds only a.txt, so that "/dir/" is answered with a listing.
class HeadersTest : public ServerTest {
 protected:
  void SetUp() override {
    WriteFile(WorkDir() / "site" / "page.html", "<p>page</p>\n");
    // A fixed time lets Last-Modified be compared as text and lets the conditional requests name a
    // date equal to it or before it.
    SetMtime(WorkDir() / "site" / "page.html", 1577934245);  // Thu, 02 Jan 2020 03:04:05 GMT
    WriteFile(WorkDir() / "site" / "dir" / "a.txt", "a\n");
  }
};

TEST_F(HeadersTest, EveryHandlerResponseCarriesThem) {
  // The name ends at the first colon, so "a:b:c" gives A the value "b:c". "bad name: x" has its
  // colon and so does not stop the start, but its name holds a blank and it is never sent. The two
  // cache-control settings differ in case yet are one header, and the later value wins.
  ASSERT_TRUE(Start({"-d", "site", "-header", "x-frame-options: DENY", "-header", "a:b:c",
                     "-header", "bad name: x", "-header", "cache-control: no-cache", "-header",
                     "Cache-Control: max-age=60"}));
  struct Case {
    std::string_view path;
    int status;
  };
  // One path for each kind of answer: a file, a listing, the redirects that add a slash and that
  // clean the path, a missing file, and a name that decodes to the byte FF, which is not valid
  // UTF-8.
  const Case cases[] = {{"/page.html", 200},   {"/dir/", 200},    {"/dir", 301},
                        {"/./page.html", 301}, {"/missing", 404}, {"/%FF", 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = Get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("A"), "b:c");
    EXPECT_EQ(r.headers.count("Cache-Control"), 1u);
    EXPECT_EQ(r.Header("Cache-Control"), "max-age=60");
    EXPECT_FALSE(r.Has("Bad name"));
  }

  const std::string options = Raw("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(options.starts_with("HTTP/1.1 200 OK\r\n")) << options;
  EXPECT_EQ(options.find("X-Frame-Options"), std::string::npos) << options;
}

TEST_F(HeadersTest, ContentTypeStaysOnFilesAndIsReplacedOnErrorsAndListings) {
  ASSERT_TRUE(Start({"-d", "site", "-header", "Content-Type: application/x-test"}));
  EXPECT_EQ(Get("/page.html").Header("Content-Type"), "application/x-test");
  EXPECT_EQ(Get("/missing").Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get("/dir/").Header("Content-Type"), "text/html; charset=utf-8");
  const Response redirect = Get("/./page.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.body, "") << "a preset Content-Type suppresses the redirect's body";
}

// The head of a file's answer, byte for byte but for the current date: extra headers keep
// their places and take the file's values where the file has its own, and the answers
// that the preconditions and a range give carry the modification time as the file's does.
TEST_F(HeadersTest, FileAnswersKeepTheOrderOfTheirFields) {
  // Ends after a header line, without the blank line, so that each request below can add a field
  // before it closes the head.
  const std::string get = "GET /page.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string whole = get + "\r\n";
  // HTTP/1.0 closes by default, which is why the heads expected for this request have no
  // Connection line.
  const std::string head_1_0 = "HEAD /page.html HTTP/1.0\r\n\r\n";
  const std::string range = get + "Range: bytes=0-3\r\n\r\n";
  // Equal to the file's time, which counts as not modified and gives 304; the 1990 date below is
  // earlier than that time and gives 412.
  const std::string not_modified = get + "If-Modified-Since: Thu, 02 Jan 2020 03:04:05 GMT\r\n\r\n";
  const std::string failed = get + "If-Unmodified-Since: Thu, 01 Jan 1990 00:00:00 GMT\r\n\r\n";
  const std::string past_end = get + "Range: bytes=100-\r\n\r\n";
  using Lines = std::vector<std::string>;
  const std::string modified = "Last-Modified: Thu, 02 Jan 2020 03:04:05 GMT";
  const std::string html = "Content-Type: text/html; charset=utf-8";
  const std::string plain = "Content-Type: text/plain; charset=utf-8";
  const std::string bytes = "Accept-Ranges: bytes";
  const std::string first4 = "Content-Range: bytes 0-3/12";
  const std::string nosniff = "X-Content-Type-Options: nosniff";
  const std::string past = "Content-Range: bytes */12";
  const std::string now = "Date: <now>";
  const std::string close = "Connection: close";
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string partial = "HTTP/1.1 206 Partial Content";
  const std::string k304 = "HTTP/1.1 304 Not Modified";
  const std::string k412 = "HTTP/1.1 412 Precondition Failed";
  const std::string k416 = "HTTP/1.1 416 Range Not Satisfiable";
  const struct {
    // Preset fields come first, in the order given. In the second set Content-Length and
    // Last-Modified keep those places but carry the real values, 12 or 4 and the file's time;
    // where the answer is an error, the length moves behind the other fields, and a 304 has none.
    std::vector<std::string> extra;
    // In the third set, Content-Encoding leaves the HEAD answer without a length, though the GET
    // still has one. The Etag makes the 304 drop Last-Modified, along with the type and encoding.
    // The 416 puts its plain type in the place of the preset one.
    std::vector<std::pair<std::string, Lines>> answers;  // request, head
  } configs[] = {
      {{},
       {{whole, {ok, modified, html, bytes, "Content-Length: 12", now, close}},
        {head_1_0, {ok, modified, html, bytes, "Content-Length: 12", now}},
        {range, {partial, modified, html, first4, bytes, "Content-Length: 4", now, close}},
        {not_modified, {k304, modified, now, close}},
        {failed, {k412, modified, "Content-Length: 0", now, close}},
        {past_end, {k416, modified, plain, past, nosniff, "Content-Length: 33", now, close}}}},
      {{"-header", "Content-Length: 3", "-header", "Last-Modified: never", "-header", "X-A: 1"},
       {{whole, {ok, "Content-Length: 12", modified, "X-A: 1", html, bytes, now, close}},
        {range,
         {partial, "Content-Length: 4", modified, "X-A: 1", html, first4, bytes, now, close}},
        {not_modified, {k304, modified, "X-A: 1", now, close}},
        {failed, {k412, modified, "X-A: 1", "Content-Length: 0", now, close}},
        {past_end,
         {k416, modified, "X-A: 1", plain, past, nosniff, "Content-Length: 33", now, close}}}},
      {{"-header", "Content-Type: text/x-mine", "-header", "Etag: \"e1\"", "-header",
        "Content-Encoding: gzip"},
       {{whole,
         {ok, "Content-Type: text/x-mine", "Etag: \"e1\"", "Content-Encoding: gzip", modified,
          bytes, "Content-Length: 12", now, close}},
        {head_1_0,
         {ok, "Content-Type: text/x-mine", "Etag: \"e1\"", "Content-Encoding: gzip", modified,
          bytes, now}},
        {range,
         {partial, "Content-Type: text/x-mine", "Etag: \"e1\"", "Content-Encoding: gzip", modified,
          first4, bytes, "Content-Length: 4", now, close}},
        {not_modified, {k304, "Etag: \"e1\"", now, close}},
        {failed,
         {k412, "Content-Type: text/x-mine", "Etag: \"e1\"", "Content-Encoding: gzip", modified,
          "Content-Length: 0", now, close}},
        {past_end,
         {k416, plain, "Etag: \"e1\"", "Content-Encoding: gzip", modified, past, nosniff,
          "Content-Length: 33", now, close}}}},
  };
  // Applied to one line at a time; the anchor keeps it to the Date field, the only one that
  // changes between runs.
  const std::regex date("^Date: .*$");
  for (const auto& c : configs) {
    std::vector<std::string> args = {"-d", "site"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(Start(args));
    for (const auto& [request, want] : c.answers) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(c.extra) << " " << request);
      const std::string got = Raw(request);
      const size_t end = got.find("\r\n\r\n");
      // Must stop the test here: with no end found, the loop below would never finish, as a failed
      // search plus 2 wraps round to 1.
      ASSERT_NE(end, std::string::npos) << got;
      Lines lines;
      // The last field ends where the blank line's match begins, so the step after it lands at end
      // + 2 and stops before the body. In "A\r\nB\r\n\r\n", end is 4 and the line starts are 0 and
      // 3; the next, 6, is past it.
      for (size_t at = 0; at <= end; at = got.find("\r\n", at) + 2) {
        lines.push_back(std::regex_replace(got.substr(at, got.find("\r\n", at) - at), date, now));
      }
      // Compares whole lists, so a field that is missing, repeated or out of place fails as a
      // wrong value does.
      EXPECT_EQ(lines, want);
    }
  }
}

TEST_F(HeadersTest, ValueWithoutColonStopsStartUp) {
  // Spawn, not Start, because this process is expected to exit without ever serving.
  Spawn({"-d", "site", "-header", "X-Test"});
  EXPECT_EQ(Wait(5s), 2);
  EXPECT_NE(Stderr().find("header must be in the format 'name: value'"), std::string::npos)
      << Stderr();
  EXPECT_EQ(Stderr().find("Serving"), std::string::npos) << Stderr();
}

}  // namespace
}  // namespace e2e
