/*
 * Runs a table of request heads through HeadParser::TryQuick and checks which it takes and which
 * it refuses. For a head it takes, beastParse reads the same bytes with a second HeadParser
 * through Beast's put, and the two results must agree. Beast's answer is thus the expected value,
 * and the table holds only the head and whether the quick path applies.
 */
#include "platform/http_server/head_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http_server {
namespace {

// HeadParser is constructed over method, target and header and writes into them, so a Parsed must
// outlive its parser. The remaining members are filled by beastParse alone; the quick side is read
// from the parser itself.
struct Parsed {
  std::string method, target;
  http::Header header;
  int version = 0;
  int hosts = 0;
  bool keep_alive = false;
  size_t length = 0;
  // Copies the fields in header order, so comparing two results also catches a changed order, a
  // lost duplicate or a different letter case in a name.
  std::vector<std::pair<std::string, std::string>> Fields() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const http::Header::Field& f : header) out.emplace_back(f.name, f.value);
    return out;
  }
};

// Beast's reading of a whole head, as the server had it before the quick parser.
bool beastParse(std::string_view head, Parsed& out) {
  HeadParser p(out.method, out.target, out.header, 1 << 20);
  // Without eager parsing put() stops at the end of the head, so length leaves out whatever
  // follows. In the first two table rows it is 28: 17 bytes of request line, 9 of Host and 2 for
  // the blank line.
  p.eager(false);
  p.body_limit(boost::none);
  boost::beast::error_code ec;
  out.length = p.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  if (ec || !p.is_header_done()) return false;
  out.version = p.Version();
  out.hosts = p.HostFields();
  out.keep_alive = p.keep_alive();
  // A request with neither a length nor chunked coding is complete once its head is, so false here
  // means that a body is still expected.
  return p.is_done();
}

// The quick parser takes the plainest heads, just as Beast reads them, and leaves every
// other to Beast untouched: a refused head leaves nothing behind.
TEST(HttpHeadParserTest, TheQuickParserTakesPlainHeadsAsBeastReadsThem) {
  const struct {
    const char* name;
    std::string head;
    bool quick;
  } cases[] = {
      {"host only", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"bytes after the head", "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\n", true},
      {"a browser's fields",
       "GET /index.html?q=1 HTTP/1.1\r\nHost: example.org\r\nUser-Agent: Mozilla/5.0 (X11; "
       "Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\nAccept: text/html,*/*;q=0.8"
       "\r\nAccept-Language: en-GB,en;q=0.5\r\nAccept-Encoding: gzip, deflate, br\r\n"
       "Connection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\nPriority: u=0, i\r\n\r\n",
       true},
      {"blanks and tabs around values", "GET / HTTP/1.1\r\nhost:\t h \t\r\nX-A:a\tb\r\n\r\n", true},
      {"empty value", "GET / HTTP/1.1\r\nHost: h\r\nX-Empty:\r\n\r\n", true},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", true},
      {"no host on 1.0", "GET / HTTP/1.0\r\n\r\n", true},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"1.0 close and keep-alive",
       "GET / HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", true},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nCONNECTION: close\r\n\r\n", true},
      {"any token method", "M-1~ * HTTP/1.1\r\nHost: h\r\n\r\n", true},
      // Left to Beast.
      {"incomplete", "GET / HTTP/1.1\r\nHost: h\r\n", false},
      {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", false},
      {"other version", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", false},
      {"version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", false},
      {"a body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab", false},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false},
      {"expect", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", false},
      {"upgrade", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n", false},
      {"connection list", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\n\r\n",
       false},
      {"proxy connection", "GET / HTTP/1.1\r\nHost: h\r\nProxy-Connection: close\r\n\r\n", false},
      {"folded value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", false},
      {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", false},
      {"control character", "GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n", false},
      {"byte above ASCII", "GET / HTTP/1.1\r\nHost: h\xc3\xa9\r\n\r\n", false},
      {"target byte above ASCII", "GET /\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"no target", "GET HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"lone carriage return", "GET / HTTP/1.1\r\nHost: h\rX\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed q;
    HeadParser quick(q.method, q.target, q.header, 1 << 20);
    // Returns the number of bytes taken, with 0 meaning refused.
    const size_t taken = quick.TryQuick(c.head);
    EXPECT_EQ(taken > 0, c.quick);
    EXPECT_EQ(quick.Quick(), c.quick);
    if (!c.quick) {
      // A field left behind by a refusal would appear twice once Beast parsed the same head into
      // this header.
      EXPECT_TRUE(q.header.Empty());
      EXPECT_FALSE(quick.GotSome());
      // Refused heads are not compared, as some are incomplete or malformed and give beastParse
      // nothing to return.
      continue;
    }
    Parsed b;
    // Stops the test on failure, since b would be only partly filled and the comparisons below
    // would mislead.
    ASSERT_TRUE(beastParse(c.head, b));
    EXPECT_EQ(taken, b.length);
    EXPECT_EQ(q.method, b.method);
    EXPECT_EQ(q.target, b.target);
    EXPECT_EQ(quick.Version(), b.version);
    EXPECT_EQ(quick.HostFields(), b.hosts);
    // The default depends on the version: 1.1 persists unless told to close, while 1.0 closes
    // unless told to keep alive. The rows cover both, and also 1.0 with both options given.
    EXPECT_EQ(quick.KeepAlive(), b.keep_alive);
    EXPECT_EQ(q.Fields(), b.Fields());
    EXPECT_TRUE(quick.Done());
    EXPECT_FALSE(quick.Chunked());
    // An absent length is distinct from a length of zero, hence has_value() rather than a
    // comparison with 0.
    EXPECT_FALSE(quick.ContentLength().has_value());
  }
}

}  // namespace
}  // namespace platform::http_server
