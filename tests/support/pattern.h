// Test content whose every byte depends on its offset.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// Returns `n` lower-case letters that repeat only every 676 bytes, so that a piece taken
// from the wrong offset, or two pieces swapped, do not compare equal. Another `seed` starts
// the same sequence `seed` bytes on, so content of neighbouring seeds differs everywhere.
inline std::string Pattern(size_t n, size_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const size_t k = i + seed;
    s[i] = static_cast<char>('a' + (k * 7 + k / 26) % 26);
  }
  return s;
}

}  // namespace testing_support
