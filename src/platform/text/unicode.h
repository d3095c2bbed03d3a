// Unicode helpers over UTF-8 text: decoding, white space and lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// One decoded code point and the number of bytes it took.
struct Rune {
  char32_t code_point;
  size_t size;
};

// Decodes the UTF-8 sequence at the front of non-empty `s`. A byte that does not start a
// valid, shortest-form sequence decodes as U+FFFD with size 1, so callers can keep it as is.
Rune DecodeRune(std::string_view s);

// Reports whether `s` is well-formed UTF-8: no stray continuation bytes, no overlong forms,
// no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view s);

// Reports whether `cp` has the Unicode White_Space property. Inline: parsers call it for
// every byte of a field.
constexpr bool IsUnicodeSpace(char32_t cp) {
  if (cp <= 0xFF) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return cp == 0x1680 || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Returns `s` without the Unicode white space at either end. Bytes that are not valid
// UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

// Appends the UTF-8 encoding of the code point `cp`, which must be at most U+10FFFF.
void AppendRune(std::string& out, char32_t cp);

// Returns `utf8` with every code point replaced by its simple lower-case mapping.
// Bytes that are not valid UTF-8 are copied unchanged.
std::string ToLower(std::string_view utf8);

}  // namespace platform::text
