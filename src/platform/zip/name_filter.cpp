/*
 * Scans a batch of central-directory headers for the first stored name that could match the
 * pattern or lie below it. A candidate either begins with the pattern's bytes or needs cleaning,
 * so it is only a possible match: "a/bc" passes for "a/b" and has to be settled by Relate. The
 * portable, SSE2 and AVX2 versions give the same answer, and FirstCandidate uses the last one that
 * the processor supports. The vector versions read whole blocks, so names on both sides need
 * kNamePadding readable bytes after them.
 */
#include "platform/zip/name_filter.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VONDRALITH_X86 1
#endif

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/zip/records.h"

namespace platform::zip {
namespace {

const char* storedName(const unsigned char* header) {
  return reinterpret_cast<const char*>(header + central_header::kName);
}

size_t storedNameLength(const unsigned char* header) { return central_header::kNameLength(header); }

// A name needs cleaning when it holds a backslash, or a "/" or "." right after a "/"; it
// counts as following a "/", so that a leading "/" or "." shows too.
bool needsCleaning(const char* s, size_t n) {
  char before = '/';
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == '\\' || (before == '/' && (c == '/' || c == '.'))) return true;
    before = c;
  }
  return false;
}

// Returns `count` when no header qualifies, as the vector versions do. It reads no byte beyond a
// name, so it needs no padding.
size_t firstCandidatePlain(const unsigned char* const* headers, size_t count,
                           std::string_view name) {
  const size_t k = name.size();
  for (size_t i = 0; i < count; ++i) {
    const char* s = storedName(headers[i]);
    const size_t n = storedNameLength(headers[i]);
    if (n < k) continue;
    // The raw bytes of an unclean name prove nothing about its lookup name: "x/../a/b" cleans to
    // "a/b". It is therefore returned whatever it begins with.
    if (needsCleaning(s, n) || std::memcmp(s, name.data(), k) == 0) return i;
  }
  return count;
}

#if defined(VONDRALITH_X86)

// Bit i of the result stands for byte i, so a left shift by one moves a mark to the following
// byte.
unsigned bytesEqual(__m128i a, __m128i b) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline uint32_t bytesEqual(__m256i a, __m256i b) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
}

// SSE2 is part of every x86-64 processor. Blocks of 16 bytes; each block is told whether
// the byte before it is a "/".
size_t firstCandidateSse2(const unsigned char* const* headers, size_t count,
                          std::string_view name) {
  const size_t k = name.size();
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i back = _mm_set1_epi8('\\');
  const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name.data()));
  // Only the pattern's own bytes count, not its padding: a length of 3 gives 0x7. Longer patterns
  // take the constant, as shifting by 32 or more would be undefined.
  const unsigned want_bits = k >= 16 ? 0xFFFFu : (1u << k) - 1;
  for (size_t i = 0; i < count; ++i) {
    const char* s = storedName(headers[i]);
    const size_t n = storedNameLength(headers[i]);
    if (n < k) continue;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const unsigned same = bytesEqual(v, want);
    unsigned slashes = bytesEqual(v, slash);
    // In "a/./b" the slashes give 0xA, shifted and with the start bit 0x15; with slashes and dots
    // together 0xE, the result is 0x4, the dot at index 2.
    unsigned odd = bytesEqual(v, back) | (((slashes << 1) | 1) & (slashes | bytesEqual(v, dot)));
    for (size_t o = 16;; o += 16) {
      // Bits past the name's end come from whatever follows it and must not count: for a 20-byte
      // name, the second block keeps its low 4 bits. The loop goes on only while o < n, so the
      // subtraction cannot wrap.
      if (n - (o - 16) < 16) odd &= (1u << (n - (o - 16))) - 1;
      if (odd != 0 || o >= n) break;
      // Carries a "/" in the block's last byte over, so that one at index 15 still marks a "." at
      // index 16.
      const unsigned before = slashes >> 15;
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + o));
      slashes = bytesEqual(v, slash);
      odd = bytesEqual(v, back) | (((slashes << 1) | before) & (slashes | bytesEqual(v, dot)));
    }
    if (odd != 0) return i;
    // The first block has compared up to 16 bytes, so memcmp takes only the rest; n >= k keeps it
    // within the stored name.
    if ((same & want_bits) == want_bits &&
        (k <= 16 || std::memcmp(s + 16, name.data() + 16, k - 16) == 0)) {
      return i;
    }
  }
  return count;
}

// Blocks of 32 bytes: most stored names take one.
[[gnu::target("avx2,bmi2")]] size_t firstCandidateAvx2(const unsigned char* const* headers,
                                                       size_t count, std::string_view name) {
  const size_t k = name.size();
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i dot = _mm256_set1_epi8('.');
  const __m256i back = _mm256_set1_epi8('\\');
  const __m256i want = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(name.data()));
  // BZHI accepts an index of 32 and then keeps every bit, where a plain shift by 32 would be
  // undefined.
  const uint32_t want_bits = _bzhi_u32(~0u, static_cast<unsigned>(k < 32 ? k : 32));
  for (size_t i = 0; i < count; ++i) {
    const char* s = storedName(headers[i]);
    const size_t n = storedNameLength(headers[i]);
    if (n < k) continue;
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const uint32_t same = bytesEqual(v, want);
    uint32_t slashes = bytesEqual(v, slash);
    uint32_t odd = bytesEqual(v, back) | (((slashes << 1) | 1) & (slashes | bytesEqual(v, dot)));
    for (size_t o = 32;; o += 32) {
      // BZHI keeps the bits below its index, all of them from 32 on.
      odd = _bzhi_u32(odd, static_cast<unsigned>(n - (o - 32) < 32 ? n - (o - 32) : 32));
      if (odd != 0 || o >= n) break;
      const uint32_t before = slashes >> 31;
      // A load begins before the name's end and so reads fewer than 32 bytes past it, within
      // kNamePadding.
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + o));
      slashes = bytesEqual(v, slash);
      odd = bytesEqual(v, back) | (((slashes << 1) | before) & (slashes | bytesEqual(v, dot)));
    }
    if (odd != 0) return i;
    if ((same & want_bits) == want_bits &&
        (k <= 32 || std::memcmp(s + 32, name.data() + 32, k - 32) == 0)) {
      return i;
    }
  }
  return count;
}

#endif

// The order matters: FirstCandidate takes the last filter, so wider ones go behind narrower ones.
std::vector<internal::CandidateFilter> availableFilters() {
  std::vector<internal::CandidateFilter> filters = {firstCandidatePlain};
#if defined(VONDRALITH_X86)
  __builtin_cpu_init();
  filters.push_back(firstCandidateSse2);
  // Both features are required, since the AVX2 version also uses BZHI, which belongs to BMI2.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) {
    filters.push_back(firstCandidateAvx2);
  }
#endif
  return filters;
}

}  // namespace

namespace internal {

std::span<const CandidateFilter> CandidateFilters() {
  // Built once, on the first call, and never changed afterwards, so the returned span stays valid.
  static const std::vector<CandidateFilter> filters = availableFilters();
  return filters;
}

}  // namespace internal

size_t FirstCandidate(const unsigned char* const* headers, size_t count,
                      const NamePattern& pattern) {
  static const internal::CandidateFilter best = internal::CandidateFilters().back();
  return best(headers, count, pattern.View());
}

}  // namespace platform::zip
