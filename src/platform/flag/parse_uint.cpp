#include "platform/flag/parse_uint.h"

#include <limits>

#include "platform/text/ascii.h"

namespace platform::flag {
namespace {

// Returns the value of digit `c` in `base`, or -1 when it is none.
int digitValue(char c, unsigned base) {
  int v = -1;
  const char lower = text::LowerAscii(c);
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (lower >= 'a' && lower <= 'f') {
    v = lower - 'a' + 10;
  }
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

}  // namespace

// Written by hand rather than with std::from_chars: the command line's number forms (base
// prefixes, octal by a leading zero, underscores) are not any standard parser's.
Result<uint64_t> ParseUint(std::string_view text) {
  unsigned base = 10;
  std::string_view digits = text;
  bool any_digit = false;
  if (text.size() >= 2 && text[0] == '0') {
    switch (text::LowerAscii(text[1])) {
      case 'x':
        base = 16;
        break;
      case 'o':
        base = 8;
        break;
      case 'b':
        base = 2;
        break;
      default:
        // A bare leading zero means octal and is itself a digit of the number.
        base = 8;
        any_digit = true;
        break;
    }
    digits.remove_prefix(any_digit ? 1 : 2);
  }

  // Syntax first, so that a malformed text is a parse error however long it is. A base
  // prefix counts as a digit: an underscore may follow it.
  bool after_digit = digits.size() != text.size();
  for (const char c : digits) {
    if (c == '_') {
      if (!after_digit) return Fail(Error("parse error"));
      after_digit = false;
      continue;
    }
    if (digitValue(c, base) < 0) return Fail(Error("parse error"));
    after_digit = true;
    any_digit = true;
  }
  if (!any_digit || !after_digit) return Fail(Error("parse error"));

  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (const char c : digits) {
    if (c == '_') continue;
    const auto d = static_cast<uint64_t>(digitValue(c, base));
    if (value > (kMax - d) / base) return Fail(Error("value out of range"));
    value = value * base + d;
  }
  return value;
}

}  // namespace platform::flag
