// Passing over, in bulk, the stored names that cannot match a lookup name.
//
// Every request compares the name it looks up with every stored name of the archive, so
// this is most of the walk's work. Nearly every stored name is its own lookup name (no
// backslash, no leading "/", no empty, "." or ".." element) and differs from the name
// looked up within its first bytes; the filter tells those apart a whole block of bytes at
// a time and leaves the few others to the exact comparison.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/zip/index.h"

namespace platform::zip {

// Returns the index of the first of the `count` central-directory headers at `headers`
// whose stored name may stand to the lookup name of `pattern` as other than kNone, or
// `count` when there is none: a name at least as long that needs cleaning, or that begins
// with the pattern's name. kNamePadding readable bytes must follow each stored name.
size_t FirstCandidate(const unsigned char* const* headers, size_t count,
                      const NamePattern& pattern);

namespace internal {

using CandidateFilter = size_t (*)(const unsigned char* const* headers, size_t count,
                                   std::string_view name);

// The filters this processor can run, the plainest first; FirstCandidate uses the last.
// Exposed so that tests can hold them to the same answers.
std::span<const CandidateFilter> CandidateFilters();

}  // namespace internal
}  // namespace platform::zip
