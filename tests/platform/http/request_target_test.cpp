/*
 * Checks how a request target is split into path, query and host, and which Host values are
 * accepted. ParseRequestTarget takes a path, an absolute http or https URL, or a lone asterisk.
 * ValidHost judges a host text by itself.
 */
#include "platform/http/request_target.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(HttpRequestTargetTest, Forms) {
  const struct {
    std::string_view target, path, raw_path, query, host;
  } cases[] = {
      {"/", "/", "", "", ""},
      {"/a/b.html?x=1&y", "/a/b.html", "", "x=1&y", ""},
      {"/a%20b", "/a b", "", "", ""},        // the standard escaping: no raw path
      {"/a%2fb", "/a/b", "/a%2fb", "", ""},  // differs from it: kept
      {"/a!b", "/a!b", "/a!b", "", ""},
      {"/caf%C3%A9?q=%zz", "/caf\xc3\xa9", "", "q=%zz", ""},  // the query is not decoded
      {"//x/../y", "//x/../y", "", "", ""},
      {"/?", "/", "", "", ""},
      {"http://example.com/p?q", "/p", "", "q", "example.com"},
      {"HTTP://example.com:8080", "", "", "", "example.com:8080"},  // redirected to "/" later
      {"http://h?q=1", "", "", "q=1", "h"},
      {"https://[::1]:8443/a?b", "/a", "", "b", "[::1]:8443"},
      {"*", "*", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RequestTarget t;
    std::string storage, scratch;
    ASSERT_TRUE(ParseRequestTarget(c.target, t, storage, scratch));
    // The path is decoded, and raw_path is filled when encoding that path again would not give
    // back the target's spelling: /a%20b needs none, /a%2fb does.
    EXPECT_EQ(t.url.path, c.path);
    EXPECT_EQ(t.url.raw_path, c.raw_path);
    EXPECT_EQ(t.url.raw_query, c.query);
    EXPECT_EQ(t.host, c.host);
  }
}

TEST(HttpRequestTargetTest, Rejects) {
  for (std::string_view target :
       {"", "a/b", "example.com:80", "**", "ftp://host/x", "http://", "http:///x",
        "http://user@host/", "http://a b/", "/a%2", "/%zz", "/%%"}) {
    SCOPED_TRACE(target);
    RequestTarget t;
    std::string storage, scratch;
    EXPECT_FALSE(ParseRequestTarget(target, t, storage, scratch));
  }
}

TEST(HttpRequestTargetTest, HostValues) {
  // The port may be empty, as in "h:", and percent signs pass.
  for (std::string_view host :
       {"", "example.org", "example.org:8080", "h:", "127.0.0.1:80", "[::1]", "[::1]:8443",
        "xn--caf-dma.example", "a_b~c!$&'()*+,;=", "%41"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(ValidHost(host));
  }
  // A port must be digits, more than one colon needs brackets, and bytes above ASCII are refused.
  for (std::string_view host : {"a b", "user@host", "host/path", "host?q", "host#f", "h:8o",
                                "h:1:2", "[::1", "[::1]x", "[::1]:x", "caf\xc3\xa9", "a\tb"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(ValidHost(host));
  }
}

}  // namespace
}  // namespace platform::http
