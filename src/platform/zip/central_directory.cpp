#include "platform/zip/central_directory.h"

#include <utility>

#include "platform/zip/bytes.h"

namespace platform::zip {
namespace {

constexpr uint32_t kEscape32 = 0xFFFFFFFF;
constexpr uint16_t kZip64ExtraTag = 0x0001;

// Replaces the 32-bit sizes and offset of the header at `p` that are escaped (all ones) by
// their 64-bit values from the ZIP64 extra field. Returns false when the field is too
// short for a value it must give. An escaped uncompressed size without a value is taken
// as it stands, since an old archive may hold an entry of exactly that size; an escaped
// compressed size or offset cannot be.
bool applyZip64(const unsigned char* p, uint64_t& usize, uint64_t& csize, uint64_t& offset) {
  bool need_usize = usize == kEscape32;
  bool need_csize = csize == kEscape32;
  bool need_offset = offset == kEscape32;
  if (!need_usize && !need_csize && !need_offset) return true;
  const size_t name_len = Le16(p + 28);
  size_t extra_len = Le16(p + 30);
  const unsigned char* extra = p + kCentralHeaderLen + name_len;
  while (extra_len >= 4) {
    const uint16_t tag = Le16(extra);
    const size_t size = Le16(extra + 2);
    extra += 4;
    extra_len -= 4;
    if (size > extra_len) break;
    if (tag == kZip64ExtraTag) {
      const unsigned char* field = extra;
      size_t left = size;
      for (auto [need, value] : {std::pair{&need_usize, &usize}, std::pair{&need_csize, &csize},
                                 std::pair{&need_offset, &offset}}) {
        if (!*need) continue;
        if (left < 8) return false;
        *value = Le64(field);
        *need = false;
        field += 8;
        left -= 8;
      }
    }
    extra += size;
    extra_len -= size;
  }
  return !need_csize && !need_offset;
}

}  // namespace

HeaderScan ScanHeader(const unsigned char* p, size_t avail, size_t& length) {
  if (avail < kCentralHeaderLen) return HeaderScan::kShort;
  if (Le32(p) != kCentralHeaderSignature) return HeaderScan::kNotHeader;
  const size_t n = HeaderLength(p);
  if (avail < n) return HeaderScan::kShort;
  uint64_t usize = Le32(p + 24);
  uint64_t csize = Le32(p + 20);
  uint64_t offset = Le32(p + 42);
  if ((usize == kEscape32 || csize == kEscape32 || offset == kEscape32) &&
      !applyZip64(p, usize, csize, offset)) {
    return HeaderScan::kNotHeader;
  }
  length = n;
  return HeaderScan::kOk;
}

CentralHeader DecodeHeader(const unsigned char* p) {
  CentralHeader h;
  h.creator = Le16(p + 4);
  h.flags = Le16(p + 8);
  h.method = Le16(p + 10);
  h.crc32 = Le32(p + 16);
  h.compressed_size = Le32(p + 20);
  h.uncompressed_size = Le32(p + 24);
  h.local_offset = Le32(p + 42);
  h.external_attrs = Le32(p + 38);
  h.name = HeaderName(p);
  applyZip64(p, h.uncompressed_size, h.compressed_size, h.local_offset);
  return h;
}

bool AttributesSayDirectory(const CentralHeader& h) {
  switch (h.creator >> 8) {
    case 3:   // Unix
    case 19:  // OS X
      return ((h.external_attrs >> 16) & 0xF000) == 0x4000;
    case 0:   // MS-DOS and OS/2 FAT
    case 11:  // NTFS
    case 14:  // VFAT
      return (h.external_attrs & 0x10) != 0;
    default:
      return false;
  }
}

}  // namespace platform::zip
