// The integrity checks at the end of an entry's data: its CRC-32 and, where it has one,
// its data descriptor.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/zip/entry_data.h"
#include "platform/zip/source.h"

namespace platform::zip {

// Returns the ZIP CRC-32 of `bytes` continued from `crc` (0 to start).
uint32_t Crc32(uint32_t crc, std::string_view bytes);

// Checks `crc`, computed over the whole content, and the data descriptor where the entry
// has one: "zip: checksum error", "unexpected EOF" for a descriptor cut short, or the path
// error "read". The descriptor is taken from `w` when it holds it.
Status VerifyChecksum(const Source& src, const EntryData& e, const Window& w, uint32_t crc);

}  // namespace platform::zip
