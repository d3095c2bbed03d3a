/*
 * Checks the name handling of the zip index against fixed tables and a rule worked out beside it.
 * LookupName turns a stored name into the clean form that lookups use, and ValidLookupName says
 * which names may be looked up. The filters skim pointers to directory headers for names that
 * might match, and Relate settles how a stored name stands to the one asked for. The last test
 * derives the expected relation from the clean form and holds Relate and the filters to it.
 */
#include "platform/zip/index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/zip/name_filter.h"
#include "platform/zip/records.h"

namespace platform::zip {
namespace {

// A ".." that climbs above the start is dropped when a name follows, so "a/../../b" gives "b", but
// with nothing after it stays, so "a/../.." gives "..". An empty name gives "." while "/" gives an
// empty one.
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

// "." is valid only as the whole name, while "..." is an ordinary element. The bytes must be whole
// UTF-8: "a\xc3" ends in a lead byte with nothing after it.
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

// Stands in for a run of central-directory headers: only the name length and the name
// are filled in, and the padding the directory buffer gives is there.
std::vector<std::string> fakeHeaders(const std::vector<std::string>& names) {
  std::vector<std::string> headers;
  for (const std::string& name : names) {
    std::string h(kCentralHeaderLen, '\0');
    // The length goes in low byte first: a name of 300 bytes, 0x12C, would give 0x2C and then
    // 0x01.
    h[central_header::kNameLength.kOffset] = static_cast<char>(name.size() & 0xFF);
    h[central_header::kNameLength.kOffset + 1] = static_cast<char>(name.size() >> 8);
    headers.push_back(h + name + std::string(kNamePadding, '/'));
  }
  return headers;
}

// Every filter passes over exactly the plain names that do not begin with the name looked
// up, keeps every name that cleaning makes stand to it, and the exact comparison then
// agrees with cleaning, whatever the length of the names and wherever their odd
// characters stand.
TEST(ZipIndexTest, NameFilterKeepsEveryMatch) {
  std::vector<std::string> stored = {"a",     "a/",        "a/b",        "a/b/", "ab",   "a\\b",
                                     "./a/b", "/a",        "x/../a/b/c", "a//b", "a/.b", ".a",
                                     "b/a",   "a/b/../..", "a/bc",       ""};
  // Starting lengths from 12 to 69 carry the odd characters across offsets 16, 32 and 64.
  for (size_t at = 12; at < 70; ++at) {
    for (const char* odd : {"/./", "//", "\\", "/../", "/.x"}) {
      stored.push_back(std::string(at, 'p') + odd + "q/r.html");
    }
    stored.push_back(std::string(at, 'p') + "/");
    stored.push_back(std::string(at, 'p') + "/q.html");
  }
  const auto filters = internal::CandidateFilters();
  ASSERT_FALSE(filters.empty());
  std::string scratch;
  std::string clean;
  for (const std::string& s : stored) {
    const std::string l(LookupName(s, clean));
    // A plain name needs no cleaning beyond a trailing slash, so a prefix comparison of the raw
    // bytes is enough for it. "a/.b" counts as not plain, although cleaning leaves it alone.
    const bool plain = s.find('\\') == std::string::npos && s.find("//") == std::string::npos &&
                       s.find("/.") == std::string::npos && !s.starts_with('/') &&
                       !s.starts_with('.');
    const std::vector<std::string> run = fakeHeaders({s});
    const auto* header = reinterpret_cast<const unsigned char*>(run[0].data());
    std::vector<std::string> names = {"a",
                                      "a/b",
                                      "b",
                                      ".a",
                                      "a/.b",
                                      l,
                                      l.substr(0, l.find('/')),
                                      std::string(40, 'p'),
                                      std::string(33, 'p') + "/q.html"};
    for (const std::string& name : names) {
      // "." is left out because the stored name "" cleans to it without beginning with it, so the
      // prefix rule below does not fit.
      if (!ValidLookupName(name) || name == ".") continue;
      SCOPED_TRACE(s + " vs " + name);
      Relation want = Relation::kNone;
      if (l == name) {
        want = Relation::kSame;
      } else if (l.size() > name.size() && l.starts_with(name) && l[name.size()] == '/') {
        // The slash after the prefix keeps "ab" from counting as below "a".
        want = Relation::kBelow;
      }
      EXPECT_EQ(Relate(s, name, scratch), want);
      const NamePattern pattern(name);
      // A name that is not plain can be ruled out by length alone, since cleaning does not make it
      // longer. "x/../a/b/c" is therefore kept for "b", and it is left to Relate to turn it down.
      const bool kept = plain ? s.starts_with(name) : s.size() >= name.size();
      for (size_t f = 0; f < filters.size(); ++f) {
        SCOPED_TRACE(f);
        // A filter returns the index of the first header it keeps, or the count when it keeps
        // none; with one header, 0 means kept and 1 passed over.
        EXPECT_EQ(filters[f](&header, 1, pattern.View()), kept ? 0u : 1u);
      }
    }
  }

  // In a run, the filter finds the first name it keeps.
  std::vector<std::string> names(40, "docs/section-000/page-00001.html");
  names[23] = "docs/guide/serving.html";
  names[31] = "docs/x/../guide/serving.html";
  const std::vector<std::string> run = fakeHeaders(names);
  std::vector<const unsigned char*> headers;
  for (const std::string& h : run)
    headers.push_back(reinterpret_cast<const unsigned char*>(h.data()));
  const NamePattern pattern("docs/guide/serving.html");
  for (size_t f = 0; f < filters.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(filters[f](headers.data(), headers.size(), pattern.View()), 23u);
    // Results count from the pointer handed in: starting at 24, the name at 31 is found at 7. It
    // is kept because its "/." makes it not plain. From 32 on nothing is kept, so the result is
    // the count, 8.
    EXPECT_EQ(filters[f](headers.data() + 24, headers.size() - 24, pattern.View()), 31u - 24);
    EXPECT_EQ(filters[f](headers.data() + 32, headers.size() - 32, pattern.View()),
              headers.size() - 32);
  }
  EXPECT_EQ(FirstCandidate(headers.data(), headers.size(), pattern), 23u);
}

}  // namespace
}  // namespace platform::zip
