// Central-directory headers: measuring them during the walk and decoding one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::zip {

// One central-directory header, with the ZIP64 extra field applied.
struct CentralHeader {
  uint16_t creator = 0;  // "version made by": the host system in its upper byte
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_offset = 0;  // from the start of the archive
  uint32_t external_attrs = 0;
  std::string_view name;  // the stored name, bytes as they stand
};

// The outcome of measuring the header at some offset of the central directory.
enum class HeaderScan {
  kOk,
  kNotHeader,  // no header signature, or sizes that the ZIP64 extra field fails to give
  kShort,      // the data ends inside the header
};

// Measures the header at the front of the `avail` bytes at `p`; on kOk sets `length` to
// its whole length, name, extra field and comment included.
HeaderScan ScanHeader(const unsigned char* p, size_t avail, size_t& length);

// Returns the total length of a header that ScanHeader accepted.
inline size_t HeaderLength(const unsigned char* p) {
  return 46 + static_cast<size_t>(p[28] | (p[29] << 8)) + static_cast<size_t>(p[30] | (p[31] << 8)) +
         static_cast<size_t>(p[32] | (p[33] << 8));
}

// Returns the stored name of a header that ScanHeader accepted.
inline std::string_view HeaderName(const unsigned char* p) {
  return {reinterpret_cast<const char*>(p + 46), static_cast<size_t>(p[28] | (p[29] << 8))};
}

// Decodes a header that ScanHeader accepted.
CentralHeader DecodeHeader(const unsigned char* p);

// Reports whether the host system and the external attributes of `h` mark it as a
// directory: a Unix-type host (3, 19) with the directory file type, or a DOS-type host
// (0, 11, 14) with the directory attribute bit.
bool AttributesSayDirectory(const CentralHeader& h);

}  // namespace platform::zip
