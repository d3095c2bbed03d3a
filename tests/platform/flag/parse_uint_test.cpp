/*
 * Feeds texts to the unsigned 64-bit parser and checks the value or the reason for the refusal.
 * The two tables together settle which prefixes set the base, where underscores may stand and
 * which fault is reported when a text has two.
 */
#include "platform/flag/parse_uint.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::flag {
namespace {

TEST(ParseUintTest, NumberForms) {
  struct Case {
    std::string text;
    uint64_t want;
  };
  // A bare leading zero means octal, so "010" is 8. An underscore may stand between digits or
  // right behind a prefix, and the zero of "0_7" counts as one.
  const Case cases[] = {
      {"0", 0},
      {"5", 5},
      {"0x1E", 30},
      {"0XfF", 255},
      {"0o17", 15},
      {"0O17", 15},
      {"010", 8},
      {"00", 0},
      {"0b11", 3},
      {"0B101", 5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_7", 7},
      {"0b_1_0", 2},
      {"18446744073709551615", 18446744073709551615u},
      {"0xFFFF_FFFF_FFFF_FFFF", 18446744073709551615u},
      {"01777777777777777777777", 18446744073709551615u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseUint(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseUintTest, Rejections) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The range cases start at 18446744073709551616, just one more than the largest value accepted
  // above; its hexadecimal spelling must fail the same way.
  const Case cases[] = {
      {"", "parse error"},
      {"abc", "parse error"},
      {"-1", "parse error"},
      {"+1", "parse error"},
      {" 5", "parse error"},
      {"5 ", "parse error"},
      {"08", "parse error"},
      {"0o8", "parse error"},
      {"0b2", "parse error"},
      {"0x", "parse error"},
      {"0x_", "parse error"},
      {"0_", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"0x1G", "parse error"},
      {"1e3", "parse error"},
      {"18446744073709551616", "value out of range"},
      {"0x1_0000_0000_0000_0000", "value out of range"},
      {"99999999999999999999999999", "value out of range"},
      // A malformed text is a parse error even when its digits would not fit.
      {"99999999999999999999999999x", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseUint(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.reason);
  }
}

}  // namespace
}  // namespace platform::flag
