// ASCII helpers for protocol texts (header names and values, tokens, service names).
#pragma once

#include <string_view>

namespace platform::text {

// The hexadecimal digits, for writing a byte as two of them.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Reports whether `a` and `b` are equal when ASCII letters are compared without case.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Reports whether every character of `s` is an ASCII digit; true for the empty text.
constexpr bool AllAsciiDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reports whether `c` is a blank, a tab, a carriage return or a line feed: the white space
// that protocol texts trim around values and list elements.
constexpr bool IsAsciiBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns `s` without leading and trailing blanks, tabs, carriage returns and line feeds.
constexpr std::string_view TrimAsciiBlanks(std::string_view s) {
  while (!s.empty() && IsAsciiBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `f` with each element of the comma-separated list `value` in order, blanks
// trimmed, empty elements included (an empty value is one empty element), until `f`
// returns false. Returns whether `f` accepted every element.
template <class F>
constexpr bool EveryListElement(std::string_view value, F f) {
  for (;;) {
    const size_t comma = value.find(',');
    if (!f(TrimAsciiBlanks(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace platform::text
