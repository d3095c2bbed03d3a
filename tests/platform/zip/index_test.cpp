#include "platform/zip/index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The quick path for plain names and the full cleaning must agree on every relation,
// whatever the length of the name and wherever its odd characters stand.
TEST(ZipIndexTest, RelateAgreesWithCleaning) {
  std::vector<std::string> stored = {"a",    "a/",         "a/b",  "a/b/", "ab",         "a\\b",
                                     "./a/b", "/a",        "x/../a/b/c", "a//b", "a/.b", ".a",
                                     "b/a",  "a/b/../..", "a/bc"};
  for (size_t at = 12; at < 36; ++at) {
    for (const char* odd : {"/./", "//", "\\", "/../", "/.x"}) {
      stored.push_back(std::string(at, 'p') + odd + "q/r.html");
    }
    stored.push_back(std::string(at, 'p') + "/");
  }
  std::string scratch;
  std::string clean;
  for (const std::string& s : stored) {
    const std::string l(LookupName(s, clean));
    std::vector<std::string> names = {"a", "a/b", "b", ".a", "a/.b", l, l.substr(0, l.find('/'))};
    // Relate reads a little past the stored name, as the directory buffer allows.
    const std::string padded = s + std::string(kNamePadding, '.');
    for (const std::string& name : names) {
      if (!ValidLookupName(name) || name == ".") continue;
      SCOPED_TRACE(s + " vs " + name);
      Relation want = Relation::kNone;
      if (l == name) {
        want = Relation::kSame;
      } else if (l.size() > name.size() && l.starts_with(name) && l[name.size()] == '/') {
        want = Relation::kBelow;
      }
      EXPECT_EQ(Relate(std::string_view(padded).substr(0, s.size()), NamePattern(name), scratch),
                want);
    }
  }
}

}  // namespace
}  // namespace platform::zip
