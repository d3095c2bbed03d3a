/*
 * Builds the complete handler from a list of configured locations, then checks both the log
 * written while building and the answers given afterwards. Bad entries are logged and skipped, so
 * the handler is still built from the others. The requests then show which entry won each path.
 */
#include "server/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_writer.h"
#include "support/temp_tree.h"
#include "support/test_request.h"

namespace server {
namespace {

using testing_support::RecordingWriter;
using testing_support::TempTree;
using testing_support::TestRequest;

TEST(NewHandlerTest, BuildsRoutesInOrderAndLogsEachLocation) {
  TempTree tree;
  const std::string site = tree.Dir("site");
  const std::string other = tree.Dir("other");
  tree.File("site/index.html", "site home");
  tree.File("site/docs/index.html", "site docs");
  tree.File("other/index.html", "other home");
  // Never created. The 500 replies below, where an absent directory would give 404, show that the
  // name is treated as an archive even with its extension in capitals.
  const std::string archive = tree.Path("manual.ZIP");
  // The third entry repeats "/" and the fifth lacks the leading slash. "/api" stands between them
  // to show that building goes on after a refusal.
  const std::vector<config::Location> locations = {
      {"/", site}, {"/docs/", archive}, {"/", other}, {"/api", other}, {"docs", other},
  };

  ::testing::internal::CaptureStderr();
  const platform::http::HandlerPtr handler = NewHandler(locations);
  const std::string log = ::testing::internal::GetCapturedStderr();

  const std::string want_lines[] = {
      "Serving \"" + site + "\" as \"/\"\n",      "Serving \"" + archive + "\" as \"/docs/\"\n",
      "Route \"/\" is already in use\n",          "Serving \"" + other + "\" as \"/api\"\n",
      "Route \"docs\" is not an absolute path\n",
  };
  size_t at = 0;
  for (const std::string& line : want_lines) {
    SCOPED_TRACE(line);
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << log;
    // The next search starts behind this line, so the messages must appear in the order of the
    // locations.
    at = found + line.size();
  }

  struct Case {
    const char* target;
    int want_status;
    std::string want_body;
  };
  // The archive is only looked for when a request reaches it.
  const std::string no_archive = "open " + archive + ": no such file or directory\n";
  // "site home" shows that the first "/" kept its route. "/docs/" goes to the archive although the
  // site has a docs page of its own, because the more specific route wins.
  const Case cases[] = {
      {"/", 200, "site home"},
      {"/docs/", 500, no_archive},
      {"/docs/x.html", 500, no_archive},
      {"/api", 200, "other home"},  // the exact route strips its whole path
      {"/api/x", 404, "404 page not found\n"},
      {"/nothing", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingWriter w;
    handler->ServeHTTP(w, TestRequest("GET", c.target));
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body, c.want_body);
  }
}

}  // namespace
}  // namespace server
