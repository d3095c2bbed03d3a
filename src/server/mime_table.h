// The extension table behind TypeByExtension and the parsers of the system type lists.
// Internal to the server folder; split out so the parsing can be tested on given text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server::mime {

// Maps extensions (with their leading ".") to content types. Not synchronised: fill it
// first, then only read it. Filled once at the first request that needs a type, so it is
// built to be filled fast: its texts share one buffer and its two views are open-addressed
// arrays of offsets into it, so ReadList's lines cost no allocation of their own. A table
// holds at most 4 GiB of text.
class MimeTable {
 public:
  MimeTable() = default;
  MimeTable(MimeTable&&) noexcept = default;
  MimeTable& operator=(MimeTable&&) noexcept = default;
  MimeTable(const MimeTable&) = delete;
  MimeTable& operator=(const MimeTable&) = delete;

  // Enters `type` for `ext` into the exact view and, lower-cased, into the lower-case view,
  // replacing what was there. A text/ type without a charset gets "; charset=utf-8".
  // Returns false and changes nothing when `type` is not a valid media type, or when the
  // table's text would pass 4 GiB.
  bool Set(std::string_view ext, std::string_view type);

  // Makes room for the entries of a type list of `list_bytes` bytes, so that filling the
  // table from it does not grow the views and the text piece by piece.
  void Reserve(size_t list_bytes);

  // Reports whether the exact view holds `ext`.
  bool HasExact(std::string_view ext) const;

  // Returns the type of `ext` from the exact view, else from the lower-case view under the
  // lower-cased `ext`, else empty. Does not allocate for ASCII extensions.
  std::string_view Lookup(std::string_view ext) const;

 private:
  // A piece of text_.
  struct Span {
    uint32_t offset = 0;
    uint32_t size = 0;
  };

  // One view: extension to type, by linear probing over a power-of-two array that is at
  // most three quarters full, so that a miss, the usual answer for an unknown extension,
  // ends within a few neighbouring slots.
  class View {
   public:
    // Returns the type of `key`, or nothing; `text` is the table's text.
    const Span* Find(std::string_view text, std::string_view key) const;
    // Enters or replaces the type of `key`, a piece of `text`.
    void Put(std::string_view text, Span key, Span value);
    // Makes room for `entries` entries in all.
    void Reserve(std::string_view text, size_t entries);
    size_t Size() const { return used_; }

   private:
    struct Slot {
      Span key;
      Span value;  // empty in a free slot: every type entered is a valid, non-empty one
    };
    // Returns the index of the slot that holds `key` or of the free one where it belongs.
    size_t slotOf(std::string_view text, std::string_view key) const;
    // Moves the entries into `slots` slots, a power of two.
    void rehash(std::string_view text, size_t slots);

    std::vector<Slot> slots_;
    size_t used_ = 0;
  };

  // Appends `s` to text_ and returns where it went.
  Span keep(std::string_view s);
  // Reports whether `s` lies in text_, which an append may move.
  bool inText(std::string_view s) const;
  std::string_view text(Span s) const { return std::string_view(text_).substr(s.offset, s.size); }

  std::string text_;
  Span last_value_;  // the extensions of one mime.types line share their type's text
  View exact_;
  View lower_;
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
inline constexpr size_t kMaxLineBytes = size_t{64} << 10;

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
