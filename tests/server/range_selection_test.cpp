#include "server/range_selection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace server {
namespace {

using Kind = RangeSelection::Kind;

TEST(RangeSelectionTest, ChoosesBeforeAnyHeaderIsWritten) {
  const struct {
    std::string_view range;
    uint64_t size;
    Kind kind;
    int status;
    uint64_t offset, length;
  } cases[] = {
      {"", 100, Kind::kWhole, 200, 0, 100},
      {"bytes=10-19", 100, Kind::kOne, 206, 10, 10},
      {"bytes=-5", 100, Kind::kOne, 206, 95, 5},
      {"bytes=90-", 100, Kind::kOne, 206, 90, 10},
      {"bytes=0-99", 100, Kind::kOne, 206, 0, 100},
      // Pieces past the end are skipped; all of them past it is a 416, but not for an
      // empty content, which goes whole.
      {"bytes=200-300,10-19", 100, Kind::kOne, 206, 10, 10},
      {"bytes=200-", 100, Kind::kPastEnd, 416, 0, 0},
      {"bytes=0-", 0, Kind::kWhole, 200, 0, 0},
      {"bytes=5-2", 100, Kind::kInvalid, 416, 0, 0},
      {"items=0-1", 100, Kind::kInvalid, 416, 0, 0},
      // More bytes in the ranges than in the content: the whole content is the answer.
      {"bytes=0-59,30-99", 100, Kind::kWhole, 200, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const RangeSelection sel = SelectRange(c.range, c.size, "text/plain");
    EXPECT_EQ(sel.kind, c.kind);
    EXPECT_EQ(sel.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(sel.offset, c.offset);
      EXPECT_EQ(sel.length, c.length);
    }
  }
}

TEST(RangeSelectionTest, SeveralRangesMakeAMultipartBodyWithinItsBound) {
  const RangeSelection sel = SelectRange("bytes=0-9,50-59", 100, "text/plain");
  ASSERT_EQ(sel.kind, Kind::kMultipart);
  EXPECT_EQ(sel.status, 206);
  EXPECT_EQ(sel.length,
            platform::http::MultipartLength("bytes=0-9,50-59", 100, "text/plain", sel.Boundary()));
  EXPECT_NE(sel.Boundary().find_first_not_of('\0'), std::string_view::npos) << "no boundary drawn";

  // A multipart body far longer than the content goes whole instead.
  std::string many = "bytes=0-0";
  for (int i = 1; i < 2000; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
  const RangeSelection tiny_parts = SelectRange(many, 4000, "text/plain");
  EXPECT_EQ(tiny_parts.kind, Kind::kWhole);
  EXPECT_EQ(tiny_parts.length, 4000u);
}

}  // namespace
}  // namespace server
