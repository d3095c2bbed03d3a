/*
 * Runs one table of request paths through CleanPath and checks, for each input, the cleaned result
 * and that IsCleanPath agrees with it.
 */
#include "server/clean_path.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/docs/guide.html", "/docs/guide.html"},
      {"/docs/", "/docs/"},
      {"//", "/"},
      {"/docs//a///b", "/docs/a/b"},
      {"/docs/./a//b", "/docs/a/b"},
      {"/docs/../img/x.png", "/img/x.png"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/../c/", "/a/c/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/./", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/.hidden/..x/...", "/.hidden/..x/..."},
      {"/%2e%2e/a", "/%2e%2e/a"},  // escapes are not elements
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    // The predicate must hold exactly for the inputs that cleaning leaves alone: "/docs/" is
    // clean, while "a/" is not, as it gains a leading slash.
    EXPECT_EQ(IsCleanPath(c.in), CleanPath(c.in) == c.in);
  }
}

}  // namespace
}  // namespace server
