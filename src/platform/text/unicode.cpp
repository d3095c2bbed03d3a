/*
 * Decodes, checks, trims, encodes and lower-cases UTF-8 around one strict decoder. ValidUtf8,
 * TrimSpace and ToLower step through the text by the size DecodeRune returns, which is never zero,
 * so they always advance. A size of 1 for a byte of 0x80 or more is the sign of bad input. ToLower
 * sends each good code point through lowerRune and encodes the result again with AppendRune.
 */
#include "platform/text/unicode.h"

#include <algorithm>
#include <cstdint>

namespace platform::text {
namespace {

// Maps `first`, `first + stride` and so on up to `last` by adding `delta`; `stride` must not be
// zero, as lowerRune divides by it.
struct LowerRange {
  uint32_t first;
  uint32_t last;
  int32_t delta;
  uint32_t stride;
};

#include "platform/text/lower_table.inc"

constexpr char32_t kReplacement = 0xFFFD;

char32_t lowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  const auto* it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), cp,
                                    [](char32_t c, const LowerRange& r) { return c < r.first; });
  if (it == std::begin(kLowerRanges)) return cp;
  --it;
  // In a range from 0x100 with stride 2, 0x102 is mapped, but 0x101 leaves remainder 1 and is
  // returned unchanged.
  if (cp > it->last || (cp - it->first) % it->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int64_t>(cp) + it->delta);
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // Must precede the loop, which reads `s[i]` up to `len` without a bounds check.
  if (s.size() < len) return {kReplacement, 1};
  for (size_t i = 1; i < len; ++i) {
    if (!isContinuation(s[i])) return {kReplacement, 1};
    // For E2 82 AC, `cp` goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 gives 0, below `min`; ED A0 80 gives the
  // surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, len};
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    // A real U+FFFD takes three bytes; one byte is how a bad sequence decodes.
    if (r.code_point == kReplacement && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!IsUnicodeSpace(r.code_point)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Back up to the lead byte of the last sequence (at most 4 bytes) and decode forward,
    // so that the last code point is judged exactly as a forward scan would judge it.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && isContinuation(s[start])) --start;
    const Rune r = DecodeRune(s.substr(start));
    // In E3 80 80 80 the decode from E3 takes three of four bytes, so the last byte is a stray one
    // and trimming stops there.
    if (start + r.size != s.size()) break;
    if (!IsUnicodeSpace(r.code_point)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char b[4];
  size_t n = 0;
  if (cp < 0x800) {
    b[n++] = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    b[n++] = static_cast<char>(0xE0 | (cp >> 12));
    b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    b[n++] = static_cast<char>(0xF0 | (cp >> 18));
    b[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  // The low six bits end every multi-byte form, so the branches above write only the bytes before
  // them.
  b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  out.append(b, n);
}

std::string ToLower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const auto b0 = static_cast<unsigned char>(utf8[0]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(lowerRune(b0)));
      utf8.remove_prefix(1);
      continue;
    }
    const Rune r = DecodeRune(utf8);
    // Copies the bad byte itself; encoding the decoded U+FFFD would put three bytes in its place.
    if (r.size == 1) {
      out.push_back(utf8[0]);
    } else {
      AppendRune(out, lowerRune(r.code_point));
    }
    utf8.remove_prefix(r.size);
  }
  return out;
}

}  // namespace platform::text
