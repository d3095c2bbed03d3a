// The extension table behind TypeByExtension and the parsers of the system type lists.
// Internal to the server folder; split out so the parsing can be tested on given text.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server::mime {

// Maps extensions (with their leading ".") to content types. Not synchronised: fill it
// first, then only read it.
class MimeTable {
 public:
  // Enters `type` for `ext` into the exact view and, lower-cased, into the lower-case view,
  // replacing what was there. A text/ type without a charset gets "; charset=utf-8".
  // Returns false and changes nothing when `type` is not a valid media type.
  bool Set(std::string_view ext, std::string_view type);

  // Reports whether the exact view holds `ext`.
  bool HasExact(std::string_view ext) const;

  // Returns the type of `ext` from the exact view, else from the lower-case view under the
  // lower-cased `ext`, else empty. Does not allocate for ASCII extensions.
  std::string_view Lookup(std::string_view ext) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  Map exact_;
  Map lower_;
  size_t longest_lower_ = 0;
};

enum class ListFormat {
  kGlobs2,     // "weight:type:glob[:flags]"; the first entry for an extension wins.
  kMimeTypes,  // "type ext ext ..."; a later entry replaces an earlier one.
};

// Enters the built-in entries into `table`.
void AddBuiltins(MimeTable& table);

// Reads the type list at `path` into `table`. Returns false when it cannot be opened.
// Reading stops early, keeping the entries read so far, at a read error or at a line
// longer than kMaxLineBytes.
bool ReadList(ListFormat format, const char* path, MimeTable& table);

// The longest line ReadList accepts, without its line feed.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Reads the first of `globs2_paths` that can be opened and no other list; when none can,
// reads every one of `mime_types_paths` that exists, in order.
void AddSystemLists(MimeTable& table, std::span<const char* const> globs2_paths,
                    std::span<const char* const> mime_types_paths);

namespace internal {

// Enters every usable line of `text`, a type list in `format`, into `table`, as ReadList
// does with a file. Exposed for tests.
void ParseList(ListFormat format, std::string_view text, MimeTable& table);

}  // namespace internal
}  // namespace server::mime
