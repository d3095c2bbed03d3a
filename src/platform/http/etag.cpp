/*
 * Scans quoted tags and compares them, one to one or against a list. The list walk scans a tag,
 * compares it with the caller's, then goes on from the text after its closing quote. The views
 * handed back point into the caller's text, which must outlive them.
 */
#include "platform/http/etag.h"

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

bool isETagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7F); }

std::string_view dropWeak(std::string_view t) {
  if (t.starts_with("W/")) t.remove_prefix(2);
  return t;
}

}  // namespace

std::optional<ScannedETag> ScanETag(std::string_view s) {
  s = text::TrimAsciiBlanks(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // The offset never exceeds the size, so the subtraction cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return std::nullopt;
  for (size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return ScannedETag{s.substr(0, i + 1), s.substr(i + 1)};
    if (!isETagChar(c)) return std::nullopt;
  }
  return std::nullopt;
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) { return dropWeak(a) == dropWeak(b); }

ETagListMatch MatchETagList(std::string_view list, std::string_view etag, bool strong) {
  for (;;) {
    list = text::TrimAsciiBlanks(list);
    if (list.empty()) return ETagListMatch::kNone;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return ETagListMatch::kWildcard;
    const std::optional<ScannedETag> t = ScanETag(list);
    // In '"a", b, "c"' the walk ends at b, so "c" is never compared.
    if (!t) return ETagListMatch::kNone;
    if (strong ? ETagStrongMatch(t->tag, etag) : ETagWeakMatch(t->tag, etag)) {
      return ETagListMatch::kMatch;
    }
    list = t->rest;
  }
}

}  // namespace platform::http
