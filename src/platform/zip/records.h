// The records of the archive format: signatures, fixed lengths and named fields. A field
// reads itself out of a record at `p`: `central_header::kNameLength(p)`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/zip/bytes.h"

namespace platform::zip {

// A little-endian field of a record: its type, which gives its width, and its offset from
// the record's start, both fixed when the code is compiled.
template <typename T, size_t Offset>
struct Field {
  static_assert(std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                    std::is_same_v<T, uint64_t>,
                "the format's numbers are unsigned, of 16, 32 or 64 bits");
  static constexpr size_t kOffset = Offset;
  static constexpr size_t kEnd = Offset + sizeof(T);
  T operator()(const unsigned char* record) const {
    if constexpr (sizeof(T) == 2) {
      return Le16(record + Offset);
    } else if constexpr (sizeof(T) == 4) {
      return Le32(record + Offset);
    } else {
      return Le64(record + Offset);
    }
  }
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
inline constexpr Field<uint32_t, 0> kSignature{};
inline constexpr Field<uint16_t, 26> kNameLength{};
inline constexpr Field<uint16_t, 28> kExtraLength{};
static_assert(kExtraLength.kEnd == kLocalHeaderLen);
}  // namespace local_header

// A central-directory header: then the name, the extra field and the comment.
namespace central_header {
inline constexpr Field<uint32_t, 0> kSignature{};
inline constexpr Field<uint16_t, 4>
    kCreator{};  // "version made by": the host system in its upper byte
inline constexpr Field<uint16_t, 8> kFlags{};
inline constexpr Field<uint16_t, 10> kMethod{};
inline constexpr Field<uint32_t, 16> kCrc32{};
inline constexpr Field<uint32_t, 20> kCompressedSize{};
inline constexpr Field<uint32_t, 24> kUncompressedSize{};
inline constexpr Field<uint16_t, 28> kNameLength{};
inline constexpr Field<uint16_t, 30> kExtraLength{};
inline constexpr Field<uint16_t, 32> kCommentLength{};
inline constexpr Field<uint32_t, 38> kExternalAttrs{};
inline constexpr Field<uint32_t, 42> kLocalOffset{};  // from the start of the archive
inline constexpr size_t kName = kCentralHeaderLen;
static_assert(kLocalOffset.kEnd == kCentralHeaderLen);
}  // namespace central_header

// The end of central directory record: then the archive comment.
namespace end_record {
inline constexpr Field<uint32_t, 0> kSignature{};
inline constexpr Field<uint16_t, 10> kCount{};  // headers in the whole directory
inline constexpr Field<uint32_t, 12> kDirectorySize{};
inline constexpr Field<uint32_t, 16> kDirectoryOffset{};
inline constexpr Field<uint16_t, 20> kCommentLength{};
static_assert(kCommentLength.kEnd == kEndLen);
}  // namespace end_record

// The ZIP64 end of central directory locator, right before the end record.
namespace end64_locator {
inline constexpr Field<uint32_t, 0> kSignature{};
inline constexpr Field<uint64_t, 8> kEnd64Offset{};
inline constexpr Field<uint32_t, 16> kDisks{};
static_assert(kDisks.kEnd == kEnd64LocatorLen);
}  // namespace end64_locator

// The ZIP64 end of central directory record.
namespace end64_record {
inline constexpr Field<uint32_t, 0> kSignature{};
inline constexpr Field<uint64_t, 32> kCount{};
inline constexpr Field<uint64_t, 40> kDirectorySize{};
inline constexpr Field<uint64_t, 48> kDirectoryOffset{};
static_assert(kDirectoryOffset.kEnd == kEnd64Len);
}  // namespace end64_record

// One block of a header's extra field: then its data.
namespace extra_block {
inline constexpr Field<uint16_t, 0> kTag{};
inline constexpr Field<uint16_t, 2> kSize{};
inline constexpr size_t kData = 4;
static_assert(kSize.kEnd == kData);
}  // namespace extra_block

// A data descriptor after an entry's data; the signature in front is optional.
namespace descriptor {
inline constexpr Field<uint32_t, 0> kSignature{};
inline constexpr Field<uint32_t, 0> kCrc32{};  // counted from after the signature, if there is one
}  // namespace descriptor

}  // namespace platform::zip
