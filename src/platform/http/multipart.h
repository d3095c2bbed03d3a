// The "multipart/byteranges" body of a response to several byte ranges, produced part by
// part straight from the file while it is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs/unique_fd.h"
#include "platform/http/body_stream.h"
#include "platform/http/byte_range.h"

namespace platform::http {

// A boundary is 30 random bytes in lower-case hexadecimal.
inline constexpr size_t kBoundarySize = 60;

// Fills `out` with a new boundary from the kernel's cryptographically strong source, so
// that it cannot occur in the parts by chance.
Status NewBoundary(std::span<char, kBoundarySize> out);

// Returns the exact length of the body that MultipartRanges produces for these arguments.
uint64_t MultipartLength(std::string_view ranges, int64_t size, std::string_view type,
                         std::string_view boundary);

class MultipartRanges final : public BodyStream {
 public:
  // Produces one part for every range of the Range value `ranges` (kept as text and walked
  // as the body is sent, so that thousands of ranges take no memory per range), each with
  // a "Content-Range" and the "Content-Type" `type`, read from `file` of `size` bytes.
  MultipartRanges(fs::UniqueFd file, std::string_view ranges, int64_t size, std::string_view type,
                  std::string_view boundary);
  // The scanner views ranges_, so the object stays where it was made.
  MultipartRanges(const MultipartRanges&) = delete;
  MultipartRanges& operator=(const MultipartRanges&) = delete;

  Result<Piece> Next() override;

 private:
  // Puts the lines that come before a part's bytes into text_.
  void startPart(const ByteRange& r);
  // Reads the rest of the current part into window_, together with the bytes of the small
  // parts after it that lie close by in the file.
  Status fillWindow();

  fs::UniqueFd file_;
  std::string ranges_;
  std::string type_;
  std::string boundary_;
  int64_t size_;
  ByteRangeScanner scan_;
  bool first_part_ = true;
  bool closed_ = false;  // the closing boundary has been queued

  std::string text_;  // boundary and header lines still to go out, from text_pos_
  size_t text_pos_ = 0;
  uint64_t offset_ = 0;  // the current part's bytes still to go out
  uint64_t left_ = 0;

  // Small parts are copied here so that many go out in one write. Taken at the first
  // piece, so that a body that is never sent (a HEAD request) costs no buffer.
  static constexpr size_t kBufferSize = 32 << 10;
  std::unique_ptr<char[]> buf_;

  // File bytes from window_at_ on, read for the small parts; taken with the first of them.
  std::unique_ptr<char[]> window_;
  uint64_t window_at_ = 0;
  size_t window_size_ = 0;
};

}  // namespace platform::http
