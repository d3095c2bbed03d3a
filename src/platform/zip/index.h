// The entry index: how stored names become lookup names, which lookup names are valid,
// and how one name is found among the central directory's headers.
//
// An archive's index holds one entry per distinct lookup name: the first stored entry of
// that name, marked as a duplicate when another stored entry cleans to the same name, plus
// a directory for every ancestor of a lookup name. Rather than being built whole, the
// index is answered for one name at a time, header by header, in a pass over the central
// directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::zip {

// Returns the lookup name of the stored name `stored`: backslashes turned into "/", the
// path cleaned lexically (no trailing "/"; "." for an empty result), one leading "/"
// removed, then every leading "../". An empty result means the entry is left out of the
// index. The result may point into `scratch`. Archive names have rules of their own:
// backslashes are separators, and no name may climb out of the archive's root.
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

// The bytes that must be readable after a stored name given to the name filter.
inline constexpr size_t kNamePadding = 32;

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

// Returns how the lookup name of `stored` stands to the valid lookup name `name`; a name
// that needs cleaning is cleaned into `scratch`.
Relation Relate(std::string_view stored, std::string_view name, std::string& scratch);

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
