#include "platform/zip/index.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "platform/text/unicode.h"

namespace platform::zip {
namespace {

char slashed(char c) { return c == '\\' ? '/' : c; }

// Reports whether `stored` is its own lookup name, give or take one trailing "/": it has
// no backslash, no empty, "." or ".." element but a final empty one, and no leading "/".
// It may answer no for a name that is: those go through the full cleaning, which is exact.
// Reads up to kNamePadding bytes past the name.
bool plainName(std::string_view stored) {
  const char* p = stored.data();
  const size_t n = stored.size();
  if (n == 0 || p[0] == '/' || p[0] == '.') return false;
#if defined(__SSE2__)
  // Windows of 16 bytes that overlap by one, so that every pair of neighbours lies
  // wholly inside one of them.
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (size_t i = 0;; i += 15) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const size_t len = n - i < 16 ? n - i : 16;
    const unsigned valid = (1u << len) - 1;
    const auto slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)));
    const auto dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, dot)));
    const auto backslashes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
    if (((backslashes | ((slashes << 1) & (slashes | dots))) & valid) != 0) return false;
    if (i + 16 >= n) return true;
  }
#else
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\\') return false;
    if (c == '/' && i + 1 < n && (p[i + 1] == '/' || p[i + 1] == '.')) return false;
  }
  return true;
#endif
}

// Reports whether the first `n` bytes at `a` and `b` are equal; reads up to kNamePadding
// bytes past them.
bool samePrefix(const char* a, const char* b, size_t n) {
#if defined(__SSE2__)
  for (size_t i = 0; i < n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    const size_t len = n - i < 16 ? n - i : 16;
    const unsigned valid = (1u << len) - 1;
    if ((equal & valid) != valid) return false;
  }
  return true;
#else
  return std::memcmp(a, b, n) == 0;
#endif
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s.substr(i));
    // A real U+FFFD takes three bytes; one byte is how a bad sequence decodes.
    if (r.code_point == U'\uFFFD' && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

}  // namespace

std::string_view LookupName(std::string_view stored, std::string& scratch) {
  std::string& out = scratch;
  out.clear();
  const size_t n = stored.size();
  if (n == 0) return ".";
  out.reserve(n);
  const bool rooted = slashed(stored[0]) == '/';
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer be undone by dropping an element
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  auto at = [&](size_t i) { return slashed(stored[i]); };
  while (r < n) {
    if (at(r) == '/' || (at(r) == '.' && (r + 1 == n || at(r + 1) == '/'))) {
      // An empty or "." element.
      ++r;
    } else if (at(r) == '.' && r + 1 < n && at(r + 1) == '.' &&
               (r + 2 == n || at(r + 2) == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Each byte dropped here was written once, so the cleaning stays linear.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && at(r) != '/'; ++r) out.push_back(at(r));
    }
  }
  if (out.empty()) return ".";
  std::string_view name = out;
  if (name.front() == '/') name.remove_prefix(1);
  while (name.starts_with("../")) name.remove_prefix(3);
  return name;
}

bool ValidLookupName(std::string_view name) {
  if (!validUtf8(name)) return false;
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view elem = name.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Relation Relate(std::string_view stored, const NamePattern& pattern, std::string& scratch) {
  const std::string_view name = pattern.View();
  // Cleaning never lengthens a name, so a shorter stored name cannot match.
  if (stored.size() < name.size()) return Relation::kNone;
  std::string_view clean = stored;
  if (!plainName(stored)) {
    clean = LookupName(stored, scratch);
    if (clean.size() < name.size() || clean.compare(0, name.size(), name) != 0) {
      return Relation::kNone;
    }
  } else {
    if (clean.back() == '/') clean.remove_suffix(1);
    if (clean.size() < name.size() || !samePrefix(clean.data(), name.data(), name.size())) {
      return Relation::kNone;
    }
  }
  if (clean.size() == name.size()) return Relation::kSame;
  return clean[name.size()] == '/' ? Relation::kBelow : Relation::kNone;
}

}  // namespace platform::zip
