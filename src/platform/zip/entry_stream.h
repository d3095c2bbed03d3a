// Reading a large entry's content piece by piece, with bounded memory, for callers that
// stage it elsewhere instead of holding it.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/zip/entry_reader.h"
#include "platform/zip/source.h"

namespace platform::zip {

// Takes the next piece of an entry's content; a failure ends the read with it.
using ContentSink = std::function<Status(std::string_view piece)>;

// Reads the entry described by `e` with the checks and errors of ReadEntry, handing its
// content to `sink` in order instead of returning it. The checksum can only be compared
// after the last piece, so the caller must not let any piece out before this has
// succeeded. Memory stays below about 20 MiB whatever the entry's size, declared or real.
Status StreamEntry(const Source& src, const EntryData& e, const ContentSink& sink);

// Reads the content of the entry described by `e` into `out`, which must be as long as its
// declared uncompressed size, with the checks and errors of ReadEntry. After a failure
// `out` holds nothing of use.
Status ReadEntryInto(const Source& src, const EntryData& e, std::span<char> out);

}  // namespace platform::zip
