/*
 * Registers patterns on a mux and checks which handler, redirect or error each request target
 * leads to. Every route gets a handler that answers with its own pattern and the path it saw, and
 * a helper boils the recorded response down to one short string for the tables. The rest covers
 * what that string leaves out: refused patterns, the body and type of redirects and 404 replies,
 * and the target "*".
 */
#include "server/mux.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/recording_writer.h"
#include "support/test_request.h"

namespace server {
namespace {

using testing_support::RecordingWriter;
using testing_support::TestRequest;

// Answers with its name, so a test can tell which route was taken.
class NamedHandler final : public platform::http::Handler {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  void ServeHTTP(platform::http::ResponseWriter& w,
                 const platform::http::Request& req) const override {
    (void)w.Write(name_ + " " + std::string(req.url.path));
  }

 private:
  std::string name_;
};

// Gives each handler its pattern as name, so the answer identifies the route. The check is
// non-fatal because a function that returns a value cannot use ASSERT.
ServeMux newMux(const std::vector<std::string>& patterns) {
  ServeMux mux;
  for (const std::string& p : patterns) {
    EXPECT_TRUE(mux.Handle(p, std::make_shared<NamedHandler>(p))) << p;
  }
  return mux;
}

// Returns "route PATTERN", "301 LOCATION" or "404".
std::string outcome(const ServeMux& mux, const char* target) {
  RecordingWriter w;
  // Kept in a variable and not passed as a temporary, because its path is compared after the call.
  TestRequest req("GET", target);
  mux.ServeHTTP(w, req);
  if (w.status() == 301) return "301 " + std::string(w.Sent("Location"));
  if (w.status() == 404) return "404";
  // The patterns used here hold no blank, so the first one ends the name even when the path after
  // it contains others.
  const std::string prefix = std::string(w.body.substr(0, w.body.find(' ')));
  // The handler must see the request exactly as it came in.
  EXPECT_EQ(w.body.substr(w.body.find(' ') + 1), req.get().url.path);
  return "route " + prefix;
}

struct Case {
  const char* target;
  const char* want;
};

TEST(ServeMuxTest, MatchesMostSpecificRoute) {
  // "/guide" is registered both with and without the slash, "/docs" just with it. So "/guide" is
  // served directly, while "/docs" is redirected to "/docs/".
  const ServeMux mux = newMux({"/", "/docs/", "/docs/api", "/about", "/guide", "/guide/"});
  // Cleaning and the missing slash are settled in one step: "/x/../docs" goes straight to
  // "/docs/". A redirect that adds the slash uses the pattern's spelling, so "/d%6Fcs" becomes
  // "/docs/", while one that just cleans keeps the client's escapes, so "/d%6Fcs//a" becomes
  // "/d%6Fcs/a". An escaped slash does not trigger cleaning.
  const Case cases[] = {
      // An exact route beside a subtree route on the same path takes that path itself.
      {"/guide", "route /guide"},
      {"/guide/x", "route /guide/"},
      {"/docs/guide.html", "route /docs/"},
      {"/docs/api", "route /docs/api"},
      {"/docs/api/", "route /docs/"},
      {"/docs/api/x", "route /docs/"},
      {"/docs", "301 /docs/"},
      {"/docs/", "route /docs/"},
      {"/about", "route /about"},
      {"/about/", "route /"},
      {"/", "route /"},
      {"/docs/./a//b", "301 /docs/a/b"},
      {"/docs/../img/x.png", "301 /img/x.png"},
      {"/x/../docs", "301 /docs/"},
      {"/docs/..", "301 /"},
      {"/docs?v=2", "301 /docs/?v=2"},
      {"/docs//x?v=2", "301 /docs/x?v=2"},
      // Segments are compared decoded; escapes survive redirects to the clean path.
      {"/d%6Fcs/a", "route /docs/"},
      {"/d%6Fcs/api", "route /docs/api"},
      {"/d%6Fcs", "301 /docs/"},
      {"/d%6Fcs//a", "301 /d%6Fcs/a"},
      {"/a%20b", "route /"},
      {"/docs/a%2F..%2Fb", "route /docs/"},
      {"/docs/%3F?q", "route /docs/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(outcome(mux, c.target), c.want);
  }
}

TEST(ServeMuxTest, WithoutRootRouteUnmatchedPathsAreNotFound) {
  // With no "/" route there is nothing to fall back on. "/docsx" is a 404 because whole segments
  // are compared, not leading characters.
  const ServeMux mux = newMux({"/docs/", "/docs/api", "/about"});
  const Case cases[] = {
      {"/about/", "404"},
      {"/img/x.png", "404"},
      {"/", "404"},
      {"/docs", "301 /docs/"},
      {"/docs/api", "route /docs/api"},
      {"/docsx", "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(outcome(mux, c.target), c.want);
  }
  // Served again without the helper, which drops the body and type of a 404.
  RecordingWriter w;
  mux.ServeHTTP(w, TestRequest("GET", "/nope"));
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.Sent("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ServeMuxTest, RefusesUnreachableAndRepeatedPatterns) {
  ServeMux mux;
  const auto h = std::make_shared<NamedHandler>("h");
  EXPECT_TRUE(mux.Handle("/a", h));
  EXPECT_TRUE(mux.Handle("/a/", h));  // exact and subtree routes are different routes
  EXPECT_FALSE(mux.Handle("/a", h));
  // "%61" decodes to "a", so this is the pattern "/a" once more.
  EXPECT_FALSE(mux.Handle("/%61", h));
  // A pattern has to begin with a slash, which neither the empty one nor "docs/" does.
  EXPECT_FALSE(mux.Handle("", h));
  EXPECT_FALSE(mux.Handle("docs/", h));
}

TEST(ServeMuxTest, RedirectReplyDependsOnMethodAndPresetType) {
  const ServeMux mux = newMux({"/docs/"});
  struct MethodCase {
    const char* method;
    const char* preset_type;  // set on the response before dispatch, or null
    const char* want_type;    // null for none
    const char* want_body;
  };
  // Just a GET without a preset type gets the HTML link as body. HEAD gets the same type but no
  // body, POST neither, and a preset type is left alone and suppresses the body.
  const MethodCase cases[] = {
      {"GET", nullptr, "text/html; charset=utf-8",
       "<a href=\"/docs/?a=1&amp;b=%22\">Moved Permanently</a>.\n\n"},
      {"HEAD", nullptr, "text/html; charset=utf-8", ""},
      {"POST", nullptr, nullptr, ""},
      {"GET", "text/plain", "text/plain", ""},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.preset_type ? " preset" : ""));
    RecordingWriter w;
    if (c.preset_type) w.Headers().Set("Content-Type", c.preset_type);
    mux.ServeHTTP(w, TestRequest(c.method, "/docs?a=1&b=%22"));
    EXPECT_EQ(w.status(), 301);
    // The query is carried over byte for byte; HTML escaping applies to the link in the body, not
    // to this header.
    EXPECT_EQ(w.Sent("Location"), "/docs/?a=1&b=%22");
    EXPECT_EQ(w.SentHas("Content-Type"), c.want_type != nullptr);
    if (c.want_type) {
      EXPECT_EQ(w.Sent("Content-Type"), c.want_type);
    }
    EXPECT_EQ(w.body, c.want_body);
  }
}

// The "/" route would take any ordinary path, so the 400 shows that "*" is turned away before
// routes are matched.
TEST(ServeMuxTest, AsteriskTargetIsBadRequest) {
  const ServeMux mux = newMux({"/"});
  for (const int minor : {0, 1}) {
    SCOPED_TRACE(minor);
    RecordingWriter w;
    mux.ServeHTTP(w, TestRequest("GET", "*", minor));
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body, "");
    // HTTP/1.1 keeps connections open by default, so closing has to be announced; HTTP/1.0 closes
    // unless told otherwise.
    EXPECT_EQ(w.Sent("Connection"), minor == 1 ? "close" : "");
  }
}

}  // namespace
}  // namespace server
