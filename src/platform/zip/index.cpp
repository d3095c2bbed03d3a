/*
 * Turns stored names into lookup names in one left-to-right pass and compares them with the name
 * sought. Relate cleans the stored name through LookupName before comparing, so both sides are in
 * the same form. ValidLookupName judges a name as it stands, rejecting what is not clean rather
 * than repairing it.
 */
#include "platform/zip/index.h"

#include "platform/text/unicode.h"

namespace platform::zip {
namespace {

char slashed(char c) { return c == '\\' ? '/' : c; }

}  // namespace

Relation Relate(std::string_view stored, std::string_view name, std::string& scratch) {
  // Cleaning never lengthens a name.
  if (stored.size() < name.size()) return Relation::kNone;
  const std::string_view clean = LookupName(stored, scratch);
  if (clean.size() < name.size() || clean.compare(0, name.size(), name) != 0) {
    return Relation::kNone;
  }
  if (clean.size() == name.size()) return Relation::kSame;
  // For "a/b", "a/b/c" lies below but "a/bc" does not: a separator must follow the prefix.
  return clean[name.size()] == '/' ? Relation::kBelow : Relation::kNone;
}

std::string_view LookupName(std::string_view stored, std::string& scratch) {
  // The buffer is cleared first, so `stored` must not point into it, and the next call with it
  // invalidates the view returned here.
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
    } else if (at(r) == '.' && r + 1 < n && at(r + 1) == '.' && (r + 2 == n || at(r + 2) == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Each byte dropped here was written once, so the cleaning stays linear.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // For "a/b/.." this cuts "a/b" to "a", separator included; the next element brings its
        // own.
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
  if (!text::ValidUtf8(name)) return false;
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // Without a further slash, substr clamps the count to the rest, so "a/" ends in an empty
    // element and fails.
    const std::string_view elem = name.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace platform::zip
