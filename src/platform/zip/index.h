// The entry index: how stored names become lookup names, which lookup names are valid,
// and how one name is found among the central directory's headers.
//
// An archive's index holds one entry per distinct lookup name: the first stored entry of
// that name, marked as a duplicate when another stored entry cleans to the same name, plus
// a directory for every ancestor of a lookup name. Rather than being built whole, the
// index is answered for one name at a time in a single pass over the headers.
#pragma once

#include <cstddef>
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

// Returns how the lookup name of `stored` stands to the valid lookup name `name`. Costs
// no allocation for the names that archives normally hold; `scratch` serves the others.
Relation Relate(std::string_view stored, std::string_view name, std::string& scratch);

// Reports whether the stored name marks a directory: it is not empty and ends in "/".
inline bool StoredAsDirectory(std::string_view stored) {
  return !stored.empty() && stored.back() == '/';
}

// What one pass over the headers tells about a name.
struct Finding {
  const unsigned char* first = nullptr;  // the first header with that lookup name
  bool duplicate = false;  // set only when `first` is a directory: another header shares it
  bool implied = false;    // set only without `first`: the name is an implied directory
};

// Looks `name` (a valid lookup name other than ".") up among the `count` consecutive
// headers at `headers`, which the walk of the central directory has already measured.
Finding FindName(const unsigned char* headers, size_t count, std::string_view name,
                 std::string& scratch);

}  // namespace platform::zip
