// The records of the archive format: signatures, fixed lengths and named fields. A field
// reads itself out of a record at `p`: `central_header::kNameLength(p)`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/zip/bytes.h"

namespace platform::zip {

// A little-endian field of a record: its width and its offset from the record's start,
// both fixed when the code is compiled.
template <size_t Offset>
struct Field16 {
  static constexpr size_t offset = Offset;
  static constexpr size_t end = Offset + 2;
  uint16_t operator()(const unsigned char* record) const { return Le16(record + Offset); }
};

template <size_t Offset>
struct Field32 {
  static constexpr size_t offset = Offset;
  static constexpr size_t end = Offset + 4;
  uint32_t operator()(const unsigned char* record) const { return Le32(record + Offset); }
};

template <size_t Offset>
struct Field64 {
  static constexpr size_t offset = Offset;
  static constexpr size_t end = Offset + 8;
  uint64_t operator()(const unsigned char* record) const { return Le64(record + Offset); }
};

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kEndSignature = 0x06054b50;
inline constexpr uint32_t kEnd64Signature = 0x06064b50;
inline constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
inline constexpr uint32_t kDescriptorSignature = 0x08074b50;

// The fixed part of each record; variable parts such as names follow it.
inline constexpr size_t kLocalHeaderLen = 30;
inline constexpr size_t kCentralHeaderLen = 46;
inline constexpr size_t kEndLen = 22;
inline constexpr size_t kEnd64Len = 56;
inline constexpr size_t kEnd64LocatorLen = 20;

// The local header in front of each entry's data: then the name and the extra field.
namespace local_header {
inline constexpr Field32<0> kSignature{};
inline constexpr Field16<26> kNameLength{};
inline constexpr Field16<28> kExtraLength{};
static_assert(kExtraLength.end == kLocalHeaderLen);
}  // namespace local_header

// A central-directory header: then the name, the extra field and the comment.
namespace central_header {
inline constexpr Field32<0> kSignature{};
inline constexpr Field16<4> kCreator{};  // "version made by": the host system in its upper byte
inline constexpr Field16<8> kFlags{};
inline constexpr Field16<10> kMethod{};
inline constexpr Field32<16> kCrc32{};
inline constexpr Field32<20> kCompressedSize{};
inline constexpr Field32<24> kUncompressedSize{};
inline constexpr Field16<28> kNameLength{};
inline constexpr Field16<30> kExtraLength{};
inline constexpr Field16<32> kCommentLength{};
inline constexpr Field32<38> kExternalAttrs{};
inline constexpr Field32<42> kLocalOffset{};  // from the start of the archive
inline constexpr size_t kName = kCentralHeaderLen;
static_assert(kLocalOffset.end == kCentralHeaderLen);
}  // namespace central_header

// The end of central directory record: then the archive comment.
namespace end_record {
inline constexpr Field32<0> kSignature{};
inline constexpr Field16<10> kCount{};  // headers in the whole directory
inline constexpr Field32<12> kDirectorySize{};
inline constexpr Field32<16> kDirectoryOffset{};
inline constexpr Field16<20> kCommentLength{};
static_assert(kCommentLength.end == kEndLen);
}  // namespace end_record

// The ZIP64 end of central directory locator, right before the end record.
namespace end64_locator {
inline constexpr Field32<0> kSignature{};
inline constexpr Field64<8> kEnd64Offset{};
inline constexpr Field32<16> kDisks{};
static_assert(kDisks.end == kEnd64LocatorLen);
}  // namespace end64_locator

// The ZIP64 end of central directory record.
namespace end64_record {
inline constexpr Field32<0> kSignature{};
inline constexpr Field64<32> kCount{};
inline constexpr Field64<40> kDirectorySize{};
inline constexpr Field64<48> kDirectoryOffset{};
static_assert(kDirectoryOffset.end == kEnd64Len);
}  // namespace end64_record

// One block of a header's extra field: then its data.
namespace extra_block {
inline constexpr Field16<0> kTag{};
inline constexpr Field16<2> kSize{};
inline constexpr size_t kData = 4;
static_assert(kSize.end == kData);
}  // namespace extra_block

// A data descriptor after an entry's data; the signature in front is optional.
namespace descriptor {
inline constexpr Field32<0> kSignature{};
inline constexpr Field32<0> kCrc32{};  // counted from after the signature, if there is one
}  // namespace descriptor

}  // namespace platform::zip
