// Content types: by file-name extension, else sniffed from the first bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace server {

// The most bytes of content that sniffing looks at.
inline constexpr size_t kSniffLen = 512;

// Returns the extension of the last element of the slash-separated `name`: its last "."
// and what follows, or empty when it has no ".".
constexpr std::string_view Extension(std::string_view name) {
  name = name.substr(name.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Returns the content type for `ext` (with its leading "."), or empty when none is known.
// The first call fills the table from the built-in entries and the system type lists;
// concurrent callers wait for it.
std::string_view TypeByExtension(std::string_view ext);

// Returns the content type sniffed from the first kSniffLen bytes of `data`, never empty.
std::string_view SniffContentType(std::string_view data);

}  // namespace server
