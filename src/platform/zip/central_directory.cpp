#include "platform/zip/central_directory.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/zip/records.h"

namespace platform::zip {
namespace {

constexpr uint32_t kEscape32 = 0xFFFFFFFF;

// The directory is read in pieces of this size: one read for the directories of most
// archives (a few thousand entries), and a piece still fits the core's cache while the
// walk goes over it.
constexpr uint64_t kWalkChunk = 256 << 10;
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
  size_t extra_len = central_header::kExtraLength(p);
  const unsigned char* extra = p + central_header::kName + central_header::kNameLength(p);
  while (extra_len >= extra_block::kData) {
    const uint16_t tag = extra_block::kTag(extra);
    const size_t size = extra_block::kSize(extra);
    extra += extra_block::kData;
    extra_len -= extra_block::kData;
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

bool Zip64Complete(const unsigned char* p) {
  uint64_t usize = central_header::kUncompressedSize(p);
  uint64_t csize = central_header::kCompressedSize(p);
  uint64_t offset = central_header::kLocalOffset(p);
  return applyZip64(p, usize, csize, offset);
}

CentralHeader DecodeHeader(const unsigned char* p) {
  namespace field = central_header;
  CentralHeader h;
  h.creator = field::kCreator(p);
  h.flags = field::kFlags(p);
  h.method = field::kMethod(p);
  h.crc32 = field::kCrc32(p);
  h.compressed_size = field::kCompressedSize(p);
  h.uncompressed_size = field::kUncompressedSize(p);
  h.local_offset = field::kLocalOffset(p);
  h.external_attrs = field::kExternalAttrs(p);
  h.name = HeaderName(p);
  applyZip64(p, h.uncompressed_size, h.compressed_size, h.local_offset);
  return h;
}

HeaderWalk::HeaderWalk(const Source& src, uint64_t start, std::string& buf, uint64_t buf_off,
                       size_t held)
    : src_(src), buf_(buf), buf_off_(buf_off), held_(held), pos_(0) {
  if (start >= buf_off && start - buf_off <= held) {
    pos_ = static_cast<size_t>(start - buf_off);
  } else {
    buf_off_ = start;
    held_ = 0;
  }
}

Result<size_t> HeaderWalk::Load(const Source& src, std::string& buf, uint64_t offset, uint64_t n) {
  return src.ReadInto(buf, 0, offset, static_cast<size_t>(n), kWalkPadding);
}

// Keeps the bytes not walked yet, moved to the front, and reads the next piece after them.
Status HeaderWalk::fill() {
  const size_t keep = held_ - pos_;
  std::memmove(buf_.data(), buf_.data() + pos_, keep);
  buf_off_ += pos_;
  pos_ = 0;
  const uint64_t offset = buf_off_ + keep;
  const uint64_t n = src_.Available(offset, kWalkChunk);
  auto got = src_.ReadInto(buf_, keep, offset, static_cast<size_t>(n), kWalkPadding);
  if (!got) {
    held_ = keep;
    return Fail(std::move(got.error()));
  }
  held_ = keep + *got;
  return {};
}

HeaderScan HeaderWalk::Refill() {
  const size_t before = held_ - pos_;
  if (auto st = fill(); !st) {
    error_ = std::move(st.error());
    return HeaderScan::kFailed;
  }
  return held_ - pos_ == before ? HeaderScan::kShort : HeaderScan::kOk;
}

HeaderScan HeaderWalk::nextAfterFill(const unsigned char*& header) {
  for (;;) {
    if (const HeaderScan more = Refill(); more != HeaderScan::kOk) return more;
    const auto* p = Here();
    size_t len = 0;
    const HeaderScan scan = ScanHeader(p, held_ - pos_, len);
    // A header longer than one piece needs several.
    if (scan == HeaderScan::kShort) continue;
    if (scan == HeaderScan::kOk) {
      header = p;
      last_ = buf_off_ + pos_;
      pos_ += len;
    }
    return scan;
  }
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
