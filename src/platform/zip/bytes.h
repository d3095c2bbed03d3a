// Little-endian fields and the signatures of the archive format's records.
#pragma once

#include <cstdint>
#include <cstring>

namespace platform::zip {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kEndSignature = 0x06054b50;
inline constexpr uint32_t kEnd64Signature = 0x06064b50;
inline constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
inline constexpr uint32_t kDescriptorSignature = 0x08074b50;

inline constexpr size_t kLocalHeaderLen = 30;
inline constexpr size_t kCentralHeaderLen = 46;
inline constexpr size_t kEndLen = 22;
inline constexpr size_t kEnd64Len = 56;
inline constexpr size_t kEnd64LocatorLen = 20;

// Returns the little-endian 16-bit field at `p`.
inline uint16_t Le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Returns the little-endian 32-bit field at `p`.
inline uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Returns the little-endian 64-bit field at `p`.
inline uint64_t Le64(const unsigned char* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

}  // namespace platform::zip
