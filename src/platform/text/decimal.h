// Decimal numbers into text, without a locale and without allocating beyond the string.
#pragma once

#include <charconv>
#include <concepts>
#include <string>

namespace platform::text {

// Appends the decimal digits of `n` (with a "-" when it is negative) to `out`.
template <std::integral T>
void AppendDecimal(std::string& out, T n) {
  char digits[24];  // the longest 64-bit value and its sign
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace platform::text
