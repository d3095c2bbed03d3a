#include "platform/zip/index.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::zip {
namespace {

TEST(ZipIndexTest, LookupNames) {
  const struct {
    std::string stored, want;
  } cases[] = {
      {"site/index.html", "site/index.html"},
      {"site/", "site"},
      {"site\\img\\logo.png", "site/img/logo.png"},
      {"/abs/page.html", "abs/page.html"},
      {"../../up.html", "up.html"},
      {"./a//b/../c.html", "a/c.html"},
      {"/", ""},
      {"", "."},
      {"./", "."},
      {"..", ".."},
      {"a/../..", ".."},
      {"a/../../b", "b"},
      {"/../x", "x"},
      {"//x//y//", "x/y"},
      {"a\\..\\b", "b"},
      {".hidden/.x", ".hidden/.x"},
      {"a/.../b", "a/.../b"},
  };
  std::string scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(LookupName(c.stored, scratch), c.want);
  }
}

TEST(ZipIndexTest, ValidLookupNames) {
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {".", true},
      {"a", true},
      {"a/b.html", true},
      {"caf\xc3\xa9/x", true},
      {"...", true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"./a", false},
      {"a/.", false},
      {"\xff", false},
      {"a\xc3", false},
      {"\xed\xa0\x80", false},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidLookupName(c.name), c.want);
  }
}

// The quick path for plain names and the full cleaning must agree on every relation.
TEST(ZipIndexTest, RelateAgreesWithCleaning) {
  const char* stored[] = {"a", "a/", "a/b", "a/b/", "ab", "a\\b", "./a/b", "/a", "x/../a/b/c",
                          "a//b", "a/.b", ".a", "b/a", "a/b/../..", "a/bc"};
  const char* names[] = {"a", "a/b", "b", ".a", "a/.b"};
  std::string scratch;
  std::string clean;
  for (const char* s : stored) {
    for (const char* n : names) {
      SCOPED_TRACE(std::string(s) + " vs " + n);
      const std::string l(LookupName(s, clean));
      const std::string_view name = n;
      Relation want = Relation::kNone;
      if (l == name) {
        want = Relation::kSame;
      } else if (l.size() > name.size() && l.starts_with(name) && l[name.size()] == '/') {
        want = Relation::kBelow;
      }
      EXPECT_EQ(Relate(s, name, scratch), want);
    }
  }
}

}  // namespace
}  // namespace platform::zip
