// An entry's data as a reader takes it in: from bytes already in hand where they hold it,
// else from the file a piece at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/zip/entry_data.h"
#include "platform/zip/pooled_buffer.h"
#include "platform/zip/source.h"

namespace platform::zip {

class DataInput {
 public:
  // Where the buffer that Next reads into comes from.
  enum class Buffer {
    kPooled,  // the calling thread's spare, for a read that runs to its end at once
    kOwned,   // the input's own, for a read that pauses between pieces and may resume on
              // any thread, holding no more than the piece it asks for
  };

  // Takes the `length` bytes of `src` from `offset` on, the first of them from `w` where it
  // holds them.
  DataInput(const Source& src, const Window& w, uint64_t offset, uint64_t length,
            Buffer buffer = Buffer::kPooled)
      : src_(src), w_(w), offset_(offset), left_(length), buffer_(buffer) {}

  uint64_t Left() const { return left_; }
  // Returns the file offset of the next byte to take.
  uint64_t Offset() const { return offset_; }

  // Returns the next bytes, at most `most`; none once the data has ended. They stay valid
  // until the next call. Fewer bytes than asked for mean that the file ends there.
  Result<std::string_view> Next(size_t most);

  // Copies the next bytes into `to`, as many as fit, and returns how many; 0 once the
  // data has ended.
  Result<size_t> NextInto(std::span<char> to);

 private:
  // Moves past `got` of the `wanted` bytes; fewer means that the file ends there.
  void advance(size_t wanted, size_t got) {
    offset_ += got;
    left_ = got < wanted ? 0 : left_ - got;
  }
  std::string& buffer();

  const Source& src_;
  Window w_;
  uint64_t offset_;
  uint64_t left_;
  Buffer buffer_;
  std::optional<PooledBuffer> pooled_;
  std::string owned_;
};

}  // namespace platform::zip
