/*
 * Turns a Range value into resolved byte ranges in one left-to-right pass. The scanner keeps the
 * unread tail of the value and cuts one comma-separated piece off it per step; ParseRangeSet runs
 * it to the end to count the ranges and add up their lengths. A malformed piece makes the whole
 * value invalid, also when good ranges came before it.
 */
#include "platform/http/byte_range.h"

#include <limits>
#include <optional>

#include "platform/text/ascii.h"
#include "platform/text/decimal.h"

namespace platform::http {
namespace {

using text::TrimAsciiBlanks;

// Parses a decimal integer with an optional "+" that fits in int64_t; nothing for any
// other text, a "-" sign included.
std::optional<int64_t> parsePosition(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, so that v never overflows: after 922337203685477580 a digit 7
    // still fits and gives the maximum, while an 8 is refused.
    if (v > (kMax - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

ByteRangeScanner::ByteRangeScanner(std::string_view value, int64_t size) : size_(size) {
  constexpr std::string_view kUnit = "bytes=";
  if (value.starts_with(kUnit)) {
    rest_ = value.substr(kUnit.size());
  } else {
    invalid_ = true;
  }
}

ByteRangeScanner::Step ByteRangeScanner::Next(ByteRange& out) {
  while (!invalid_) {
    if (rest_.empty()) return Step::kEnd;
    const size_t comma = rest_.find(',');
    const std::string_view piece = TrimAsciiBlanks(rest_.substr(0, comma));
    rest_ = comma == std::string_view::npos ? std::string_view() : rest_.substr(comma + 1);
    // Empty pieces, as in "0-1,,5-6", are passed over and are not an error.
    if (piece.empty()) continue;

    const size_t dash = piece.find('-');
    if (dash == std::string_view::npos) break;
    const std::string_view first_text = TrimAsciiBlanks(piece.substr(0, dash));
    const std::string_view last_text = TrimAsciiBlanks(piece.substr(dash + 1));

    if (first_text.empty()) {
      // A suffix: the last that many bytes.
      const std::optional<int64_t> n = parsePosition(last_text);
      if (!n) break;
      // With a size of 1000, "-100" gives 100 bytes from 900 and "-5000" the whole content. The
      // length is 0 for "-0" or for empty content, and such a piece counts as not overlapping.
      const int64_t length = *n < size_ ? *n : size_;
      if (length == 0) {
        no_overlap_ = true;
        continue;
      }
      out = ByteRange{size_ - length, length};
      return Step::kRange;
    }

    const std::optional<int64_t> first = parsePosition(first_text);
    if (!first) break;
    if (*first >= size_) {
      no_overlap_ = true;
      continue;
    }
    int64_t last = size_ - 1;
    if (!last_text.empty()) {
      const std::optional<int64_t> l = parsePosition(last_text);
      if (!l || *l < *first) break;
      // For a size of 50, "0-99" is cut to last = 49, which gives a length of 50.
      if (*l < last) last = *l;
    }
    out = ByteRange{*first, last - *first + 1};
    return Step::kRange;
  }
  invalid_ = true;
  rest_ = {};
  return Step::kInvalid;
}

RangeSet ParseRangeSet(std::string_view value, int64_t size) {
  RangeSet set;
  if (value.empty()) return set;
  ByteRangeScanner scan(value, size);
  ByteRange r;
  for (;;) {
    const ByteRangeScanner::Step step = scan.Next(r);
    if (step == ByteRangeScanner::Step::kInvalid) {
      set.kind = RangeSet::Kind::kInvalid;
      return set;
    }
    if (step == ByteRangeScanner::Step::kEnd) break;
    if (set.count++ == 0) set.first = r;
    // Held at size + 1, the sum stays below 2^64.
    set.total += static_cast<uint64_t>(r.length);
    if (set.total > static_cast<uint64_t>(size)) set.total = static_cast<uint64_t>(size) + 1;
  }
  // One range that overlaps is enough to keep kRanges, whatever was skipped beside it. A value
  // with no pieces at all, such as "bytes=", also stays kRanges, with a count of 0.
  if (set.count == 0 && scan.SawNoOverlap()) set.kind = RangeSet::Kind::kNoOverlap;
  return set;
}

void AppendContentRange(std::string& out, const ByteRange* r, int64_t size) {
  out.append("bytes ");
  if (r) {
    text::AppendDecimal(out, r->first);
    out.push_back('-');
    text::AppendDecimal(out, r->Last());
  } else {
    out.push_back('*');
  }
  out.push_back('/');
  text::AppendDecimal(out, size);
}

}  // namespace platform::http
