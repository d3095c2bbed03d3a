// A body staged in a SpillBuffer, sent as its memory bytes followed by its file.
#pragma once

#include <memory>

#include "platform/fs/spill_buffer.h"
#include "platform/http/body_stream.h"

namespace platform::http {

// Hands out a finished SpillBuffer as one piece and keeps it, and its file, until the
// response has gone.
class SpillBody final : public BodyStream {
 public:
  explicit SpillBody(std::unique_ptr<fs::SpillBuffer> buffer) : buffer_(std::move(buffer)) {}

  Result<Piece> Next() override {
    return Piece{.bytes = buffer_->Memory(),
                 .file = buffer_->File(),
                 .file_offset = 0,
                 .file_length = buffer_->FileLength(),
                 .last = true};
  }

 private:
  std::unique_ptr<fs::SpillBuffer> buffer_;
};

}  // namespace platform::http
