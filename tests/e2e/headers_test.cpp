// Extra response headers through the real binary: on every kind of response the route
// table produces, never on the replies the HTTP layer writes by itself.
#include "e2e/harness.h"

namespace e2e {
namespace {

class HeadersTest : public ServerTest {
 protected:
  void SetUp() override {
    WriteFile(WorkDir() / "site" / "page.html", "<p>page</p>\n");
    WriteFile(WorkDir() / "site" / "dir" / "a.txt", "a\n");
  }
};

TEST_F(HeadersTest, EveryHandlerResponseCarriesThem) {
  ASSERT_TRUE(Start({"-d", "site", "-header", "x-frame-options: DENY", "-header", "a:b:c",
                     "-header", "bad name: x", "-header", "cache-control: no-cache", "-header",
                     "Cache-Control: max-age=60"}));
  struct Case {
    std::string_view path;
    int status;
  };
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

TEST_F(HeadersTest, ValueWithoutColonStopsStartUp) {
  Spawn({"-d", "site", "-header", "X-Test"});
  EXPECT_EQ(Wait(5s), 2);
  EXPECT_NE(Stderr().find("header must be in the format 'name: value'"), std::string::npos)
      << Stderr();
  EXPECT_EQ(Stderr().find("Serving"), std::string::npos) << Stderr();
}

}  // namespace
}  // namespace e2e
