// HTTP framing through the real binary over raw sockets: bodies and their delimiting,
// persistent connections, and the requests the server answers by itself.
#include <cstdio>
#include <filesystem>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kPage = "<p>page</p>\n";
// Each file adds a 92-byte line to the listing of /many/, 80 * 92 = 7360 bytes in all, plus 81
// bytes around them.
constexpr int kManyFiles = 80;

// The zero padding makes name order and number order agree (009 before 010), so counting up yields
// the lines in the order the listing is expected to have. A name is 38 characters, well within the
// buffer.
std::string manyName(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "a-file-with-a-rather-long-name-%03d.txt", i);
  return name;
}

std::string listing(std::string_view lines) {
  return "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n" +
         std::string(lines) + "</pre>\n";
}

// `extra` holds whole field lines, each with its own CRLF, since the CRLF added last is the empty
// line that ends the head.
std::string get(std::string_view path, std::string_view version, std::string_view extra = "") {
  return "GET " + std::string(path) + " " + std::string(version) + "\r\nHost: e2e\r\n" +
         std::string(extra) + "\r\n";
}

class HttpTest : public ServerTest {
 protected:
  void SetUp() override {
    const std::filesystem::path site = WorkDir() / "site";
    WriteFile(site / "page.html", kPage);
    WriteFile(site / "guide" / "intro.html", "<p>intro</p>\n");
    for (int i = 0; i < kManyFiles; ++i) WriteFile(site / "many" / manyName(i), "x");
    // The files are written before the start, and a fatal failure here makes GoogleTest skip the
    // test body.
    ASSERT_TRUE(Start({"-d", "site"}));
  }
};

TEST_F(HttpTest, OneHttp11ConnectionCarriesSeveralRequests) {
  RawConn conn(Port());
  ASSERT_TRUE(conn.Send("HEAD /page.html HTTP/1.1\r\nHost: e2e\r\n\r\n"));
  // The head announces 12 bytes that never follow; without the flag the reader would wait for
  // them.
  const auto head = conn.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(head.has_value()) << conn.buffer();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(kPage.size()));

  // A body sent after the HEAD response would show up in front of this response.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(conn.Send(get("/page.html", "HTTP/1.1")));
    const auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value()) << conn.buffer();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kPage);
  }
  // The time-out is the expected outcome: the connection stays open, and any stray bytes arriving
  // meanwhile land in the buffer checked next.
  EXPECT_FALSE(conn.WaitClosed(300ms));
  EXPECT_EQ(conn.buffer(), "");
}

TEST_F(HttpTest, Http10ClosesUnlessAskedToKeepAlive) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep-alive" : "plain");
    RawConn conn(Port());
    const std::string request =
        get("/page.html", "HTTP/1.0", keep ? "Connection: keep-alive\r\n" : "");
    ASSERT_TRUE(conn.Send(request));
    const auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value()) << conn.buffer();
    EXPECT_EQ(r->status, 200);
    // A kept connection needs a stated length, because a body that ends at the close would leave
    // no way to send a second request.
    EXPECT_EQ(r->framing, Framing::kLength);
    EXPECT_EQ(r->body, kPage);
    if (!keep) {
      EXPECT_TRUE(conn.WaitClosed(2s));
      continue;
    }
    EXPECT_FALSE(conn.WaitClosed(300ms));
    ASSERT_TRUE(conn.Send(request));
    const auto again = conn.ReadResponse();
    ASSERT_TRUE(again.has_value()) << conn.buffer();
    EXPECT_EQ(again->body, kPage);
  }
}

TEST_F(HttpTest, LongBodiesAreChunkedOrCloseDelimited) {
  std::string many_lines;
  for (int i = 0; i < kManyFiles; ++i) {
    many_lines += "<a href=\"" + manyName(i) + "\">" + manyName(i) + "</a>\n";
  }
  const std::string many = listing(many_lines);
  const std::string guide = listing("<a href=\"intro.html\">intro.html</a>\n");
  // Guards the premise of the cases below: the long listing has 7441 bytes, the short one only
  // 117.
  ASSERT_GT(many.size(), 2048u);

  struct Case {
    std::string version;
    std::string path;
    Framing want_framing;
    std::string want_body;
  };
  // Chunked coding does not exist in HTTP/1.0, so there the long listing ends at the close, while
  // the short one carries its length in both versions.
  const Case cases[] = {
      {"HTTP/1.1", "/many/", Framing::kChunked, many},
      {"HTTP/1.0", "/many/", Framing::kClose, many},
      {"HTTP/1.1", "/guide/", Framing::kLength, guide},
      {"HTTP/1.0", "/guide/", Framing::kLength, guide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.path);
    RawConn conn(Port());
    ASSERT_TRUE(conn.Send(get(c.path, c.version)));
    const auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value()) << conn.buffer();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->framing, c.want_framing);
    EXPECT_EQ(r->body, c.want_body);
    if (c.want_framing != Framing::kLength) {
      EXPECT_FALSE(r->Has("Content-Length"));
    }
    // With neither field present, the close is the only mark of the body's end.
    if (c.want_framing == Framing::kClose) {
      EXPECT_FALSE(r->Has("Transfer-Encoding"));
    }
  }
}

TEST_F(HttpTest, AsteriskTargets) {
  {
    RawConn conn(Port());
    ASSERT_TRUE(conn.Send("OPTIONS * HTTP/1.1\r\nHost: e2e\r\n\r\n"));
    const auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value()) << conn.buffer();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Length"), "0");
    EXPECT_EQ(r->body, "");
  }
  {
    RawConn conn(Port());
    // The asterisk is a valid target for OPTIONS only, so the same target with GET is a bad
    // request.
    ASSERT_TRUE(conn.Send("GET * HTTP/1.1\r\nHost: e2e\r\n\r\n"));
    const auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value()) << conn.buffer();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(conn.WaitClosed(2s));
  }
}

TEST_F(HttpTest, UnacceptableRequestsAreAnsweredAndClosed) {
  struct Case {
    std::string name;
    std::string bytes;
    int want_status;
  };
  // Each request breaks one rule; the first has a field value of 1153434 bytes, 104858 more than 1
  // MiB.
  const Case cases[] = {
      {"head over 1 MiB",
       "GET /page.html HTTP/1.1\r\nHost: e2e\r\nX-Big: " + std::string(1153434, 'a') + "\r\n\r\n",
       431},
      {"garbage", "hello\r\n\r\n", 400},
      {"field without colon", "GET /page.html HTTP/1.1\r\nHost: e2e\r\nno colon\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /page.html HTTP/1.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(Port());
    ASSERT_TRUE(conn.connected());
    // The server may stop reading a head that is too long, so a failed send is fine.
    conn.Send(c.bytes, 5s);
    // Send also reads while it writes, so a reply that came before the upload ended is already in
    // the buffer.
    const auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value()) << conn.buffer().substr(0, 200);
    EXPECT_EQ(r->status, c.want_status);
    // None of these requests asks for a close, so ending the connection is the server's own
    // decision.
    EXPECT_TRUE(conn.WaitClosed(3s));
  }
}

}  // namespace
}  // namespace e2e
