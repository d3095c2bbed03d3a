// Entity tags ('"v1"', 'W/"v1"') and the tag lists of "If-Match" and "If-None-Match".
#pragma once

#include <optional>
#include <string_view>

namespace platform::http {

struct ScannedETag {
  std::string_view tag;   // with its quotes and its "W/"
  std::string_view rest;  // what follows the closing quote
};

// Reads one entity tag from the front of `s`, after blanks, tabs, carriage returns and
// line feeds. Returns nothing when `s` does not begin with one.
std::optional<ScannedETag> ScanETag(std::string_view s);

// Reports whether `a` and `b` match by the strong comparison: equal, not empty, not weak.
bool ETagStrongMatch(std::string_view a, std::string_view b);

// Reports whether `a` and `b` match by the weak comparison: equal once a "W/" is dropped
// from the front of each.
bool ETagWeakMatch(std::string_view a, std::string_view b);

enum class ETagListMatch {
  kNone,      // the list ended, or reached an element that is not a tag, without a match
  kWildcard,  // the list reached "*"
  kMatch,     // a tag of the list matched
};

// Walks the list `list` in order until a tag matches `etag` (by the strong comparison when
// `strong`, else the weak one), the wildcard is reached, or the list ends.
ETagListMatch MatchETagList(std::string_view list, std::string_view etag, bool strong);

}  // namespace platform::http
