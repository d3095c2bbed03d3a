// The integrity checks at the end of an entry's data: its CRC-32 and, where it has one,
// its data descriptor.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/zip/entry_data.h"
#include "platform/zip/inflate.h"
#include "platform/zip/source.h"

namespace platform::zip {

// Returns the ZIP CRC-32 of `bytes` continued from `crc` (0 to start).
uint32_t Crc32(uint32_t crc, std::string_view bytes);

// Checks `crc`, computed over the whole content, and the data descriptor where the entry
// has one: "zip: checksum error", "unexpected EOF" for a descriptor cut short, or the path
// error "read". The descriptor is taken from `w` when it holds it.
Status VerifyChecksum(const Source& src, const EntryData& e, const Window& w, uint32_t crc);

// Judges the content once the data has ended as `end` says, after `produced` bytes whose
// CRC-32 is `crc`: "unexpected EOF" when the data ran out inside the stream or yielded
// less than the uncompressed size, else as VerifyChecksum. The one place where an end that
// comes too soon becomes "unexpected EOF", before the checksum is compared.
Status VerifyEnd(const Source& src, const EntryData& e, const Window& w, uint64_t produced,
                 uint32_t crc, DataEnd end);

}  // namespace platform::zip
