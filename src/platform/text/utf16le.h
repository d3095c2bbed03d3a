// UTF-16 little-endian to UTF-8 decoding, fed in pieces of any size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Turns UTF-16 little-endian bytes into UTF-8. A byte-order mark at the very start is
// dropped; a later one is the character U+FEFF. Ill-formed input never fails: lone
// surrogates and a trailing odd byte come out as U+FFFD. The output does not depend on how
// the input is cut into pieces.
class Utf16leDecoder {
 public:
  // Appends to `out` every character that the bytes seen so far complete. A half unit, or
  // a surrogate whose partner may follow, is held back for the next call or for Finish.
  void Decode(std::string_view in, std::string& out);

  // Appends what is held back at the end of the input (U+FFFD for a surrogate without its
  // partner, U+FFFD for an odd byte) and makes the decoder ready for a new text.
  void Finish(std::string& out);

  // Returns the most bytes that one Decode of `n` bytes, or a Finish, can append.
  static constexpr std::size_t MaxOutput(std::size_t n) { return n / 2 * 3 + 6; }

 private:
  void unit(char16_t u, std::string& out);

  bool at_start_ = true;
  bool has_odd_ = false;
  unsigned char odd_ = 0;
  // A surrogate waiting for the next unit; 0 (never a surrogate) when there is none.
  char16_t pending_ = 0;
};

}  // namespace platform::text
