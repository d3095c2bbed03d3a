/*
 * Checks the choice of staging directory: null and empty values give /var/tmp, others come back
 * unchanged, even a relative path.
 */
#include "platform/fs/temp_space.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::fs {
namespace {

TEST(TempDirTest, TmpdirNamesTheDirectoryUnlessItIsEmpty) {
  const struct {
    const char* tmpdir;
    std::string want;
  } cases[] = {
      {nullptr, "/var/tmp"},
      {"", "/var/tmp"},
      {"/srv/spill", "/srv/spill"},
      {"relative", "relative"},
  };
  for (const auto& c : cases) {
    // A null pointer cannot become a std::string.
    SCOPED_TRACE(c.tmpdir == nullptr ? "unset" : "\"" + std::string(c.tmpdir) + "\"");
    EXPECT_EQ(internal::TempDirFor(c.tmpdir), c.want);
  }
}

}  // namespace
}  // namespace platform::fs
