/*
 * Checks path cleaning and joining, the choice of configuration directories from the environment,
 * and the recursive search for ".ini" files. Environment cases go through ScopedEnv, which puts
 * the former values back so that one case does not affect the next. Search tests each build their
 * own tree in the fixture and compare whole lists, so the order is checked along with the content.
 */
#include "config/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using testing_support::TempTree;

TEST(PathTest, CleanAndJoin) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // At the root ".." has no effect: "/a/../../b" goes to "/", stays there and ends as "/b". A
  // relative path keeps the ".." it cannot cancel, so "a/../.." becomes "..".
  const Case clean[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},     {"a/..", "."},
      {"/..", "/"},        {"/a/../../b", "/b"},
      {"../a", "../a"},    {"../../a/..", "../.."},
      {"a/../..", ".."},   {"ab/cd/../e", "ab/e"},
      {"/cfg/", "/cfg"},   {".config", ".config"},
  };
  for (const auto& c : clean) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanFilePath(c.in), c.want);
  }
  // Empty parts are skipped and the result is cleaned. When all parts are empty the result is
  // empty too, and not "." as cleaning alone would give.
  EXPECT_EQ(joinPath({"/cfg/", "tarvo", "Vondralith"}), "/cfg/tarvo/Vondralith");
  EXPECT_EQ(joinPath({"", ".config"}), ".config");
  EXPECT_EQ(joinPath({"a", "", "b/"}), "a/b");
  EXPECT_EQ(joinPath({"", ""}), "");
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change below, because setenv and unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Holds nothing if the variable was unset, which the destructor keeps apart from a variable set
  // to an empty string.
  std::optional<std::string> old_;
};

TEST(ConfigDirsTest, Environment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  };
  // An unset and an empty XDG_CONFIG_HOME both fall back to ".config" under HOME. Without a usable
  // HOME as well, that path stays relative.
  const Case cases[] = {
      {"", "/home/u", "/home/u/.config/tarvo/Vondralith"},
      {nullptr, "/home/u/", "/home/u/.config/tarvo/Vondralith"},
      {"/cfg/", "/home/u", "/cfg/tarvo/Vondralith"},
      {"rel/./x/..", "/home/u", "rel/tarvo/Vondralith"},
      {"/etc", nullptr, "/etc/tarvo/Vondralith"},
      {nullptr, nullptr, ".config/tarvo/Vondralith"},
      {"", "", ".config/tarvo/Vondralith"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(configDirs(), (std::vector<std::string>{c.want, "/etc/tarvo/Vondralith"}));
  }
}

class FindConfigFilesTest : public ::testing::Test {
 protected:
  void Touch(const std::string& rel) const { tree_.File(rel, "k=v\n"); }

  TempTree tree_;
  // Refers into tree_, so tree_ has to be declared, and thereby constructed, first.
  const std::string& root_ = tree_.root();
};

TEST_F(FindConfigFilesTest, DepthFirstByteOrderWithoutFollowingLinks) {
  for (const char* f : {"b.ini", "a.ini", "B.ini", "a0.ini", "z.ini", "sub/x.ini", "sub/deep/d.ini",
                        "b/in-b.ini", "NOTES.INI", "x.Ini", ".ini", ".hidden.ini", "notes.txt",
                        "x.ini.bak", "x.ini~", "ini", "extra.ini/inner.ini", "elsewhere/e.ini"}) {
    Touch(f);
  }
  // "more" must not be walked, or e.ini would be found twice. "y.ini" leads to a directory too,
  // but is listed as an entry because of its name.
  fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/more");
  fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/y.ini");
  fs::create_symlink(root_ + "/a.ini", root_ + "/link.ini");
  fs::create_symlink(root_ + "/nowhere", root_ + "/dangling.ini");
  ASSERT_EQ(::mkfifo((root_ + "/fifo.ini").c_str(), 0600), 0);

  const auto found = findConfigFiles(root_ + "/");
  ASSERT_TRUE(found) << found.error().Message();
  std::vector<std::string> want;
  // Siblings are ordered by name before descending: directory "b" precedes "b.ini", although
  // comparing whole paths would reverse them, as '.' is 0x2E and '/' is 0x2F. The dangling link is
  // listed, the FIFO is not, and a directory named "extra.ini" is walked rather than listed.
  for (const char* f :
       {".hidden.ini", ".ini", "B.ini", "NOTES.INI", "a.ini", "a0.ini", "b/in-b.ini", "b.ini",
        "dangling.ini", "elsewhere/e.ini", "extra.ini/inner.ini", "link.ini", "sub/deep/d.ini",
        "sub/x.ini", "x.Ini", "y.ini", "z.ini"}) {
    want.push_back(root_ + "/" + f);
  }
  EXPECT_EQ(*found, want);
}

TEST_F(FindConfigFilesTest, ConfigFilesConcatenatesAndSkipsMissing) {
  Touch("user/b.ini");
  Touch("user/a.ini");
  Touch("system/c.ini");
  // The directories keep their given order, and one given twice contributes its files twice.
  EXPECT_EQ(configFiles({root_ + "/user", root_ + "/missing", root_ + "/system", root_ + "/user"}),
            (std::vector<std::string>{root_ + "/user/a.ini", root_ + "/user/b.ini",
                                      root_ + "/system/c.ini", root_ + "/user/a.ini",
                                      root_ + "/user/b.ini"}));
  // The single search reports a missing directory or a plain file as an error; configFiles above
  // passes over the missing one.
  EXPECT_FALSE(findConfigFiles(root_ + "/missing"));
  EXPECT_FALSE(findConfigFiles(root_ + "/user/a.ini"));
}

}  // namespace
}  // namespace config
