/*
 * Runs table-driven checks of the entity-tag functions. One table scans a tag off the front of a
 * text, a few direct calls compare two tags strongly and weakly, and another walks whole header
 * lists. The tables spell tags with their quotes and any W/ prefix, since these are part of the
 * tag that is returned and compared.
 */
#include "platform/http/etag.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(ETagTest, ScansOneTagFromTheFront) {
  const struct {
    const char* text;
    const char* want_tag;  // null when there is none
    const char* want_rest;
  } cases[] = {
      {"\"v1\"", "\"v1\"", ""},
      {" \t\"v1\" , \"v2\"", "\"v1\"", " , \"v2\""},
      {"W/\"v1\"x", "W/\"v1\"", "x"},
      {"\"\"", "\"\"", ""},
      {"\"!#~\x80\xff\"", "\"!#~\x80\xff\"", ""},
      {"\"a b\"", nullptr, ""},    // a blank is not a tag character
      {"\"a\x7f\"", nullptr, ""},  // nor is DEL
      {"\"open", nullptr, ""},
      {"w/\"v1\"", nullptr, ""},
      {"W/", nullptr, ""},
      {"v1", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ScanETag(c.text);
    ASSERT_EQ(got.has_value(), c.want_tag != nullptr);
    // Without a tag there is no rest to look at, so want_rest goes unread in the rows whose
    // want_tag is null.
    if (!got) continue;
    EXPECT_EQ(got->tag, c.want_tag);
    EXPECT_EQ(got->rest, c.want_rest);
  }
}

TEST(ETagTest, Comparisons) {
  EXPECT_TRUE(ETagStrongMatch("\"a\"", "\"a\""));
  EXPECT_FALSE(ETagStrongMatch("W/\"a\"", "W/\"a\""));
  EXPECT_FALSE(ETagStrongMatch("\"a\"", "W/\"a\""));
  // Two empty texts are equal, yet neither is a tag, so equality alone is not enough for a match.
  EXPECT_FALSE(ETagStrongMatch("", ""));
  EXPECT_TRUE(ETagWeakMatch("W/\"a\"", "\"a\""));
  EXPECT_TRUE(ETagWeakMatch("\"a\"", "W/\"a\""));
  EXPECT_FALSE(ETagWeakMatch("\"a\"", "\"b\""));
}

TEST(ETagTest, WalksListsUntilAMatchTheWildcardOrAnElementThatIsNoTag) {
  const struct {
    const char* list;
    const char* etag;
    bool strong;
    ETagListMatch want;
  } cases[] = {
      {"\"a\"", "\"a\"", true, ETagListMatch::kMatch},
      {"\"x\", \"a\"", "\"a\"", true, ETagListMatch::kMatch},
      {",, \"x\" ,\t\"a\"", "\"a\"", true, ETagListMatch::kMatch},
      {"\"x\"\"a\"", "\"a\"", true, ETagListMatch::kMatch},
      {"W/\"a\"", "\"a\"", true, ETagListMatch::kNone},
      {"W/\"a\"", "\"a\"", false, ETagListMatch::kMatch},
      {"\"a\"", "W/\"a\"", false, ETagListMatch::kMatch},
      {"*", "", true, ETagListMatch::kWildcard},
      {" \"x\", *", "\"a\"", true, ETagListMatch::kWildcard},
      {"*, \"a\"", "\"a\"", true, ETagListMatch::kWildcard},
      // The scan ends at an element that is not a tag, even with a match after it.
      {"\"x\", bad, \"a\"", "\"a\"", true, ETagListMatch::kNone},
      {"\"x\", bad, *", "\"a\"", false, ETagListMatch::kNone},
      {"\"a\"", "", true, ETagListMatch::kNone},
      {"\"a\"", "", false, ETagListMatch::kNone},
      {" , ", "\"a\"", true, ETagListMatch::kNone},
  };
  // A comma is not required between tags: the list "x""a" still reaches "a". The flag picks the
  // comparison, so W/"a" against "a" gives kNone when strong and kMatch when weak.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " vs " + c.etag);
    EXPECT_EQ(MatchETagList(c.list, c.etag, c.strong), c.want);
  }
}

}  // namespace
}  // namespace platform::http
