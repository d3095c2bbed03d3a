/*
 * Checks HTTP dates in both directions: parsing the accepted forms, writing the fixed form, and
 * the two cached ways to get that text, one for a given time and one for the current second.
 * Written dates are parsed again, so the writer and the parser are also held to each other. The
 * last test depends on the real clock and waits for it to move on.
 */
#include "platform/http/date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace platform::http {
namespace {

// 1994-11-06 08:49:37 UTC.
constexpr std::time_t kT = 784111777;
// 2026-06-01 00:00:00 UTC, the clock for two-digit years.
constexpr std::time_t kNow = 1780272000;

TEST(HttpDateTest, ParsesTheThreeFormsAndRejectsTheRest) {
  // Matching is exact: letter case, digit counts and surrounding blanks all matter, and the day
  // must exist in its month. 2000 is a leap year and 1900 is not, so only the first has a 29
  // February.
  const struct {
    const char* text;
    std::optional<std::time_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kT},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kT},
      {"Sun Nov  6 08:49:37 1994", kT},
      {"Sun Nov 06 08:49:37 1994", kT},
      // The day name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", kT},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      // Two-digit years: at most 50 years ahead of the clock, else a century back.
      {"Friday, 01-Jan-76 00:00:00 GMT", 3345062400},
      {"Wednesday, 01-Jan-77 00:00:00 GMT", 220924800},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      // Not dates.
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"784111777", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The fixed clock keeps the two-digit cases stable. From June 2026, 1 January 2076 is less
    // than 50 years ahead and stays; 1 January 2077 is more than 50 and becomes 1977.
    EXPECT_EQ(ParseHttpDate(c.text, kNow), c.want);
  }
}

TEST(HttpDateTest, WritesTheFixedFormAndReadsItBack) {
  const struct {
    std::time_t t;
    const char* want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {kT, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      // The first and last second with a four-digit year; none outside them.
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62135596801, nullptr},
      {253402300800, nullptr},
      // A file's time can be any second.
      {std::numeric_limits<std::time_t>::min(), nullptr},
      {-9223372036854775000, nullptr},
      {std::numeric_limits<std::time_t>::max(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    char text[kHttpDateSize] = {};
    const bool written = FormatHttpDate(c.t, text);
    if (c.want == nullptr) {
      EXPECT_FALSE(written);
      // For a time that has no text the cache returns an empty string, its only sign of failure.
      EXPECT_EQ(CachedHttpDate(c.t), "");
      continue;
    }
    ASSERT_TRUE(written);
    // The length comes from the array, which is filled to its last character, 29 in all, with no
    // terminating null.
    const std::string_view got(text, sizeof text);
    EXPECT_EQ(got, c.want);
    // No clock is passed, and none matters, as the fixed form has a four-digit year.
    EXPECT_EQ(ParseHttpDate(got), c.t);
    // The cache gives the same text, also when another time took its entry meanwhile.
    EXPECT_EQ(CachedHttpDate(c.t), c.want);
    (void)CachedHttpDate(c.t + 16);
    (void)CachedHttpDate(c.t + 32);
    // The two lookups between are for times 16 and 32 seconds later; whatever they displaced, the
    // answer must belong to the time asked for.
    EXPECT_EQ(CachedHttpDate(c.t), c.want);
  }
}

TEST(HttpDateTest, TheCurrentDateFollowsTheClock) {
  std::string first;
  AppendCurrentHttpDate(first);
  // Taken after the first text, so that text is for this second or an earlier one. Once the clock
  // has passed it, the next text must differ.
  const std::time_t then = std::time(nullptr);
  // The text is cached for a second; wait for the next one, at most a few.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The limit runs on the steady clock, so a wall clock that stands still fails the check below
  // instead of hanging the test.
  while (std::time(nullptr) == then && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::time_t now = std::time(nullptr);
  ASSERT_NE(now, then);
  std::string second;
  AppendCurrentHttpDate(second);
  EXPECT_NE(second, first);
  const std::optional<std::time_t> t = ParseHttpDate(second);
  ASSERT_TRUE(t.has_value()) << second;
  // The second may change between reading `now` and making the text, so the date is held between
  // two clock readings rather than to one value. A stale cached text would fall below the first.
  EXPECT_GE(*t, now);
  EXPECT_LE(*t, std::time(nullptr));
}

}  // namespace
}  // namespace platform::http
