/*
 * Checks how Range header values are read against a body size. Each value goes through
 * ParseRangeSet, which gives the kind, the count, the total and the first range. Where ranges are
 * expected, a nonempty value also goes through a ByteRangeScanner, which yields them one at a
 * time, and the two results must agree.
 */
#include "platform/http/byte_range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform::http {
namespace {

using Kind = RangeSet::Kind;

// Lists the ranges of `value` as "first-last" texts, or "invalid".
std::string ranges(std::string_view value, int64_t size) {
  // The scanner hands out one range for each call, and `r` is read only when the step is neither
  // the end nor a fault. A fault met late discards the ranges listed so far, because it makes the
  // whole value invalid.
  ByteRangeScanner scan(value, size);
  std::string out;
  ByteRange r;
  for (;;) {
    const auto step = scan.Next(r);
    if (step == ByteRangeScanner::Step::kInvalid) return "invalid";
    if (step == ByteRangeScanner::Step::kEnd) return out;
    if (!out.empty()) out += ",";
    out += std::to_string(r.first) + "-" + std::to_string(r.Last());
  }
}

TEST(ByteRangeTest, ParsesRangeValues) {
  // A last position beyond the end is cut back: 990-2000 of 1000 gives 990-999, which is 10 bytes.
  // A suffix counts from the end, so -100 gives 900-999, and one longer than the body takes all of
  // it.
  const struct {
    const char* value;
    int64_t size;
    Kind kind;
    const char* ranges;  // for kRanges
    // Stops at one more than the size: two ranges of 0-999 ask for 2000 bytes but give 1001,
    // enough to tell that they exceed the body.
    uint64_t total;
  } cases[] = {
      {"", 1000, Kind::kRanges, "", 0},
      {"bytes=", 1000, Kind::kRanges, "", 0},
      {"bytes= , ,", 1000, Kind::kRanges, "", 0},
      {"bytes=0-99", 1000, Kind::kRanges, "0-99", 100},
      {"bytes=900-", 1000, Kind::kRanges, "900-999", 100},
      {"bytes=-100", 1000, Kind::kRanges, "900-999", 100},
      {"bytes=-5000", 1000, Kind::kRanges, "0-999", 1000},
      {"bytes=990-2000", 1000, Kind::kRanges, "990-999", 10},
      {"bytes=+1-+2", 1000, Kind::kRanges, "1-2", 2},
      {"bytes= 1 - 2 ,\t-3\r\n", 1000, Kind::kRanges, "1-2,997-999", 5},
      // Order kept, nothing merged; the total is held just past the size.
      {"bytes=500-599,0-0,500-599", 1000, Kind::kRanges, "500-599,0-0,500-599", 201},
      {"bytes=0-999,0-999", 1000, Kind::kRanges, "0-999,0-999", 1001},
      // Pieces past the end are skipped; with nothing left, nothing overlaps.
      {"bytes=1000-,0-0", 1000, Kind::kRanges, "0-0", 1},
      {"bytes=1000-", 1000, Kind::kNoOverlap, "", 0},
      {"bytes=-0", 1000, Kind::kNoOverlap, "", 0},
      {"bytes=0-99", 0, Kind::kNoOverlap, "", 0},
      {"bytes=-5", 0, Kind::kNoOverlap, "", 0},
      // Past the end, the last position is not looked at.
      {"bytes=2000-abc", 1000, Kind::kNoOverlap, "", 0},
      // Limits of 64-bit positions.
      {"bytes=9223372036854775806-9223372036854775807", 9223372036854775807, Kind::kRanges,
       "9223372036854775806-9223372036854775806", 1},
      {"bytes=0-99999999999999999999", 1000, Kind::kInvalid, "", 0},
      {"bytes=99999999999999999999-", 1000, Kind::kInvalid, "", 0},
      {"bytes=-9223372036854775808", 1000, Kind::kInvalid, "", 0},
      {"bytes=-9223372036854775807", 1000, Kind::kRanges, "0-999", 1000},
      // Malformed values.
      {"items=0-5", 1000, Kind::kInvalid, "", 0},
      {"Bytes=0-5", 1000, Kind::kInvalid, "", 0},
      {"bytes=5-1", 1000, Kind::kInvalid, "", 0},
      {"bytes=abc", 1000, Kind::kInvalid, "", 0},
      {"bytes=-", 1000, Kind::kInvalid, "", 0},
      {"bytes=--5", 1000, Kind::kInvalid, "", 0},
      {"bytes=0--0", 1000, Kind::kInvalid, "", 0},
      {"bytes=+-5", 1000, Kind::kInvalid, "", 0},
      {"bytes=0x10-", 1000, Kind::kInvalid, "", 0},
      {"bytes=0-1,2", 1000, Kind::kInvalid, "", 0},
      {"bytes=1000-,bad", 1000, Kind::kInvalid, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " of " + std::to_string(c.size));
    const RangeSet set = ParseRangeSet(c.value, c.size);
    EXPECT_EQ(set.kind, c.kind);
    if (c.kind != Kind::kRanges) continue;
    EXPECT_EQ(set.total, c.total);
    // The empty value asks for nothing without being a byte-range value.
    const std::string got = *c.value == '\0' ? "" : ranges(c.value, c.size);
    EXPECT_EQ(got, c.ranges);
    // The texts are joined by commas, so "1-2,997-999" with its one comma stands for two ranges.
    EXPECT_EQ(set.count, got.empty() ? 0 : std::count(got.begin(), got.end(), ',') + 1);
    if (set.count > 0) {
      // The dash is part of the comparison, as a first position of 1 would otherwise also match a
      // text that starts with 10.
      EXPECT_TRUE(got.starts_with(std::to_string(set.first.first) + "-"));
    }
  }
}

}  // namespace
}  // namespace platform::http
