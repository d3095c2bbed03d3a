// Reading an entry's content: stored or deflated data, checked against its size and
// CRC-32 and, where the entry has one, its data descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/zip/source.h"

namespace platform::zip {

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
// The bytes of a data descriptor that the reader checks: the optional signature, then the
// CRC-32.
inline constexpr size_t kDescriptorLen = 12;

// Where an entry's data lies and what it must turn out to be, from its central-directory
// header and the length of its local header.
struct EntryData {
  uint16_t method = 0;  // kMethodStored or kMethodDeflated
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t data_offset = 0;  // file offset of the first byte of data
};

// Bytes of the file read before, from `offset` on; when `to_eof`, the read that brought
// them reached the end of the file.
struct Window {
  uint64_t offset = 0;
  std::string_view bytes;
  bool to_eof = false;
};

// Returns the whole content of the entry described by `e`, taking what it can from `w`
// instead of reading it again. Fails with "zip: not a valid zip
// file" when the data yields more than the uncompressed size, "unexpected EOF" when it
// yields less or the data descriptor is cut short, "flate: corrupt input before offset N"
// for a damaged deflate stream, "zip: checksum error" for a CRC-32 mismatch, and the path
// error "read" when the file cannot be read. Memory grows with the bytes the data really
// yields, never with a size the archive merely declares; std::bad_alloc escapes only when
// the content itself does not fit.
Result<std::string> ReadEntry(const Source& src, const EntryData& e, const Window& w = {});

// Returns the ZIP CRC-32 of `bytes` continued from `crc` (0 to start).
uint32_t Crc32(uint32_t crc, std::string_view bytes);

// Checks `crc`, computed over the whole content, and the data descriptor where the entry
// has one, as ReadEntry does at the end: "zip: checksum error", "unexpected EOF" for a
// descriptor cut short, or the path error "read".
Status VerifyChecksum(const Source& src, const EntryData& e, const Window& w, uint32_t crc);

}  // namespace platform::zip
