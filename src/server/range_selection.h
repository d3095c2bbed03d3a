// The choice between the whole content, one range, several ranges as a multipart body,
// and 416, made before any header is written: a value the file server writes out.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/http/byte_range.h"
#include "platform/http/multipart.h"

namespace server {

// A multipart body may be at most this much longer than the whole content; beyond it the
// whole content is sent instead.
inline constexpr uint64_t kMaxMultipartOverhead = 64 << 10;

struct RangeSelection {
  enum class Kind {
    kWhole,      // 200 with the whole content
    kOne,        // 206 with `range`
    kMultipart,  // 206 with a multipart body of `length` bytes, delimited by `boundary`
    kPastEnd,    // 416: every range starts at or past the end ("Content-Range: bytes */N")
    kInvalid,    // 416: the Range value is malformed
  };
  Kind kind = Kind::kWhole;
  int status = 200;
  // The bytes to send: `length` bytes of the content from `offset`, or the `length` bytes
  // of the multipart body.
  uint64_t offset = 0;
  uint64_t length = 0;
  platform::http::ByteRange range;
  std::array<char, platform::http::kBoundarySize> boundary{};

  std::string_view Boundary() const { return {boundary.data(), boundary.size()}; }
};

// Selects the bytes that answer the Range value `range` for a content of `size` bytes
// whose type is `content_type`; an empty value selects the whole content. Ranges whose
// lengths add up to more than `size`, or whose multipart body would pass
// kMaxMultipartOverhead, get the whole content, as does a multipart answer when no
// boundary can be drawn.
RangeSelection SelectRange(std::string_view range, uint64_t size, std::string_view content_type);

}  // namespace server
