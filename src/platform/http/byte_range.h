// The byte ranges of a "Range" header value ("bytes=0-99,-100") against a content's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::http {

struct ByteRange {
  int64_t first = 0;
  int64_t length = 0;  // at least 1

  int64_t Last() const { return first + length - 1; }
};

// Walks the ranges of a Range value in request order, resolved against the content: a
// suffix range becomes the last bytes, a last position past the end is cut to the end,
// and pieces that start at or past the end are skipped (and noted). Ranges are neither
// merged nor sorted. Walking needs no memory, so a value of many ranges can be walked
// again instead of being stored.
class ByteRangeScanner {
 public:
  enum class Step { kRange, kEnd, kInvalid };

  // `value` must outlive the scanner; `size` is at least 0.
  ByteRangeScanner(std::string_view value, int64_t size);

  // Gives the next range in `out`. kEnd when none is left, kInvalid when the value does not
  // begin with "bytes=" or the next piece is malformed; both are final.
  Step Next(ByteRange& out);

  // Reports whether a piece was skipped for starting at or past the end of the content.
  bool SawNoOverlap() const { return no_overlap_; }

 private:
  std::string_view rest_;
  int64_t size_;
  bool invalid_ = false;
  bool no_overlap_ = false;
};

// What a whole Range value asks for.
struct RangeSet {
  enum class Kind {
    kRanges,     // `count` ranges (possibly none)
    kNoOverlap,  // pieces were given, and none of them overlaps the content
    kInvalid,    // not a byte-range value, or a malformed piece
  };
  Kind kind = Kind::kRanges;
  uint64_t count = 0;
  // The lengths added up, held at `size` + 1 once they pass `size`.
  uint64_t total = 0;
  ByteRange first;  // the first range, when `count` > 0
};

// Reads the whole of `value` for a content of `size` bytes; an empty value asks for none.
RangeSet ParseRangeSet(std::string_view value, int64_t size);

// Appends a Content-Range value: "bytes FIRST-LAST/SIZE" for `r`, "bytes */SIZE" (every
// range past the end) without one.
void AppendContentRange(std::string& out, const ByteRange* r, int64_t size);

}  // namespace platform::http
