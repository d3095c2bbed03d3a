// The entry index: how stored names become lookup names, which lookup names are valid,
// and how one name is found among the central directory's headers.
//
// An archive's index holds one entry per distinct lookup name: the first stored entry of
// that name, marked as a duplicate when another stored entry cleans to the same name, plus
// a directory for every ancestor of a lookup name. Rather than being built whole, the
// index is answered for one name at a time, header by header, in a pass over the central
// directory.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::zip {

// Returns the lookup name of the stored name `stored`: backslashes turned into "/", the
// path cleaned lexically (no trailing "/"; "." for an empty result), one leading "/"
// removed, then every leading "../". An empty result means the entry is left out of the
// index. The result may point into `scratch`.
std::string_view LookupName(std::string_view stored, std::string& scratch);

// Reports whether `name` may be looked up: valid UTF-8, and either "." or elements joined
// by single "/", none of them empty, "." or "..".
bool ValidLookupName(std::string_view name);

// How the lookup name of a stored entry stands to a name being looked up.
enum class Relation {
  kNone,
  kSame,   // the same name
  kBelow,  // the name is a proper ancestor: the entry implies it is a directory
};

// The bytes that must be readable after a stored name passed to Relate.
inline constexpr size_t kNamePadding = 16;

// A lookup name kept ready for comparison with stored names: it is followed by
// kNamePadding readable bytes, so that it can be compared in whole blocks.
class NamePattern {
 public:
  NamePattern() = default;
  explicit NamePattern(std::string_view name) { Assign(name); }
  void Assign(std::string_view name) {
    buf_.reserve(name.size() + kNamePadding);
    buf_.assign(name).append(kNamePadding, '\0');
    size_ = name.size();
  }
  std::string_view View() const { return {buf_.data(), size_}; }

 private:
  std::string buf_;
  size_t size_ = 0;
};

// Returns how the lookup name of `stored` stands to the valid lookup name `name`, by
// cleaning `stored` into `scratch`.
Relation RelateCleaned(std::string_view stored, std::string_view name, std::string& scratch);

#if defined(__SSE2__)
namespace internal {

inline unsigned bytesEqual(__m128i v, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}

// Returns the bits of the 16 bytes `v`, whose "/" bytes are `slashes`, that keep a stored
// name from being its own lookup name: a backslash, or a "/" or "." right after a "/".
// `slash_before` says whether the byte before the first is a "/".
inline unsigned oddBytes(__m128i v, unsigned slashes, unsigned slash_before) {
  const unsigned dots = bytesEqual(v, '.');
  return bytesEqual(v, '\\') | (((slashes << 1) | slash_before) & (slashes | dots));
}

inline __m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Returns a mask of the first `n` of 16 bits.
inline unsigned firstBits(size_t n) { return (1u << (n < 16 ? n : 16)) - 1; }

}  // namespace internal
#endif

// Returns how the lookup name of `stored` stands to the valid lookup name `name`. Costs
// no allocation for the names that archives normally hold; `scratch` serves the others.
// The kNamePadding bytes after `stored` must be readable (their values do not matter).
// Every request runs this for every header of the archive, so it is kept inline.
[[gnu::always_inline]] inline Relation Relate(std::string_view stored,
                                              const NamePattern& pattern,
                                              std::string& scratch) {
  const std::string_view name = pattern.View();
  const char* s = stored.data();
  const size_t n = stored.size();
  const size_t k = name.size();
  // Cleaning never lengthens a name, so a shorter stored name cannot match.
  if (n < k) return Relation::kNone;
  // A stored name without backslashes, leading "/", empty, "." or ".." elements is its own
  // lookup name but for a trailing "/". Nearly every name is one. They are told apart in
  // blocks of 16 bytes, each told whether the byte before it is a "/"; the name counts as
  // following a "/", which makes a leading "/" or "." show. The last block's bytes past
  // the name are masked off.
#if defined(__SSE2__)
  using internal::bytesEqual;
  using internal::firstBits;
  using internal::load16;
  using internal::oddBytes;
  const __m128i head = load16(s);
  unsigned slashes = bytesEqual(head, '/');
  unsigned odd = oddBytes(head, slashes, 1) & firstBits(n);
  for (size_t i = 16; odd == 0 && i < n; i += 16) {
    const __m128i v = load16(s + i);
    const unsigned before = slashes >> 15;
    slashes = bytesEqual(v, '/');
    odd = oddBytes(v, slashes, before) & firstBits(n - i);
  }
  if (odd != 0) return RelateCleaned(stored, name, scratch);
  const size_t len = s[n - 1] == '/' ? n - 1 : n;
  if (len < k) return Relation::kNone;
  // The pattern's padding makes its second block readable; bytes past its end are masked.
  const char* want = name.data();
  if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, load16(want)))) &
       firstBits(k)) != firstBits(k)) {
    return Relation::kNone;
  }
  if (k > 16) {
    const unsigned tail = firstBits(k - 16);
    if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(s + 16), load16(want + 16)))) &
         tail) != tail) {
      return Relation::kNone;
    }
    if (k > 32 && std::memcmp(s + 32, want + 32, k - 32) != 0) return Relation::kNone;
  }
#else
  bool plain = s[0] != '/' && s[0] != '.';
  for (size_t i = 0; plain && i < n; ++i) {
    plain = s[i] != '\\' && !(s[i] == '/' && i + 1 < n && (s[i + 1] == '/' || s[i + 1] == '.'));
  }
  if (!plain) return RelateCleaned(stored, name, scratch);
  const size_t len = s[n - 1] == '/' ? n - 1 : n;
  if (len < k || std::memcmp(s, name.data(), k) != 0) return Relation::kNone;
#endif
  if (len == k) return Relation::kSame;
  return s[k] == '/' ? Relation::kBelow : Relation::kNone;
}

// Reports whether the stored name marks a directory: it is not empty and ends in "/".
inline bool StoredAsDirectory(std::string_view stored) {
  return !stored.empty() && stored.back() == '/';
}

// What the headers, taken in stored order, tell about one name.
struct Finding {
  static constexpr uint64_t kNone = static_cast<uint64_t>(-1);

  uint64_t first = kNone;  // where the first header with that lookup name lies
  bool duplicate = false;  // set only when `first` is a directory: another header shares it
  bool implied = false;    // set only without `first`: the name is an implied directory
  bool settled = false;    // no later header can change the answer

  // Takes account of the header at `at`, whose lookup name stands to the name as `rel`
  // and whose stored name marks a directory when `stored_dir`.
  void Note(Relation rel, uint64_t at, bool stored_dir) {
    if (rel == Relation::kSame) {
      if (first == kNone) {
        first = at;
        implied = false;
        // Only a directory has a use for its duplicates; a file is settled.
        settled = !stored_dir;
      } else {
        duplicate = true;
        settled = true;
      }
    } else if (rel == Relation::kBelow && first == kNone) {
      implied = true;
    }
  }
};

}  // namespace platform::zip
