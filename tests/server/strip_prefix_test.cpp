/*
 * Sends requests through StripPrefix into a handler that echoes the URL it receives, so the
 * response body shows what the wrapper passed on.
 */
#include "server/strip_prefix.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/recording_writer.h"
#include "support/test_request.h"

namespace server {
namespace {

using testing_support::RecordingWriter;
using testing_support::TestRequest;

// Answers with the URL it was given, as "path|raw_path|raw_query".
class UrlEcho final : public platform::http::Handler {
 public:
  void ServeHTTP(platform::http::ResponseWriter& w,
                 const platform::http::Request& req) const override {
    (void)w.Write(std::string(req.url.path) + "|" + std::string(req.url.raw_path) + "|" +
                  std::string(req.url.raw_query));
  }
};

TEST(StripPrefixTest, RemovesPrefixFromDecodedAndRawPath) {
  const auto handler = StripPrefix("/docs/", std::make_shared<UrlEcho>());
  struct Case {
    const char* target;
    int want_status;
    const char* want_body;
  };
  // The prefix has to lead the decoded path and, where there is one, the raw path too.
  // "/docs/a%2Fb" loses it from both, while "/d%6Fcs/page.html" decodes to a matching path but has
  // a raw one that does not match, so it gets 404.
  const Case cases[] = {
      {"/docs/guide.html?v=1", 200, "guide.html||v=1"},
      {"/docs/", 200, "||"},
      {"/docs/a%2Fb", 200, "a/b|a%2Fb|"},
      {"/d%6Fcs/page.html", 404, "404 page not found\n"},
      {"/docs", 404, "404 page not found\n"},
      {"/other/x", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingWriter w;
    TestRequest req("GET", c.target);
    // Copied before the call, so that the comparison below shows whether the wrapper changed the
    // caller's request.
    const std::string path_before(req.get().url.path);
    handler->ServeHTTP(w, req);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body, c.want_body);
    EXPECT_EQ(req.get().url.path, path_before);
  }
}

TEST(StripPrefixTest, EmptyPrefixLeavesHandlerUnwrapped) {
  const platform::http::HandlerPtr inner = std::make_shared<UrlEcho>();
  EXPECT_EQ(StripPrefix("", inner), inner);
}

}  // namespace
}  // namespace server
