/*
 * Renders arbitrary bytes as one double-quoted, escaped string. Quote decodes the input one
 * sequence at a time and sends each down one path: a hex escape for a bad byte, a backslash pair,
 * a verbatim copy when IsPrint agrees, or appendEscape for the rest. Each pass removes at least
 * one byte, so the loop ends.
 */
#include "platform/text/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/text/ascii.h"
#include "platform/text/unicode.h"

namespace platform::text {
namespace {

struct PrintRange {
  char32_t first;
  char32_t last;
};

#include "platform/text/print_table.inc"

}  // namespace

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  // Finds the first range that begins after `cp`, which leaves the one before it as the only
  // candidate. This needs the table sorted by `first`, without overlaps.
  const auto* it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), cp,
                                    [](char32_t c, const PrintRange& r) { return c < r.first; });
  return it != std::begin(kPrintRanges) && cp <= std::prev(it)->last;
}

namespace {

// Takes the highest digit first: 0x1B with 2 digits is shifted by 4, then by 0. Bits above
// `digits` digits are dropped.
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHexDigits[(value >> shift) & 0xF]);
}

// Appends the escape of `cp`, a code point that is not printed as it is.
void appendEscape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  // Only values below 0x80 use \x here, while Quote writes bad bytes, always 0x80 or more, that
  // way, so the two cannot be confused.
  if (cp < 0x80) {
    out.append("\\x");
    appendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out.append("\\u");
    appendHex(out, cp, 4);
  } else {
    out.append("\\U");
    appendHex(out, cp, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto [cp, len] = DecodeRune(s);
    // A byte that starts no valid sequence decodes as U+FFFD of length 1; a real U+FFFD
    // takes three bytes.
    if (cp == 0xFFFD && len == 1) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    // Tested before IsPrint, which accepts both characters and would let them through bare.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrint(cp)) {
      out.append(s.substr(0, len));
    } else {
      appendEscape(out, cp);
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::text
