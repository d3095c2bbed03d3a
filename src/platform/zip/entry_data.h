// What the reader knows of an entry's data before reading it: where it lies, what it must
// turn out to be, and the bytes of the file already in hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::zip {

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
// The bytes of a data descriptor that the reader checks: the optional signature, then the
// CRC-32.
inline constexpr size_t kDescriptorLen = 12;

// Where an entry's data lies and what it must turn out to be, from its central-directory
// header and the length of its local header. The sizes are what the archive declares; the
// reader believes neither beyond what the data itself bears out.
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

// Returns the bytes of `w` from `offset` on, at most `n` of them, when that is all the
// file has there; nothing when they must be read.
inline std::optional<std::string_view> FromWindow(const Window& w, uint64_t offset, uint64_t n) {
  if (offset < w.offset || offset - w.offset > w.bytes.size()) return std::nullopt;
  const std::string_view rest = w.bytes.substr(static_cast<size_t>(offset - w.offset));
  if (rest.size() >= n) return rest.substr(0, static_cast<size_t>(n));
  if (!w.to_eof) return std::nullopt;
  return rest;
}

}  // namespace platform::zip
