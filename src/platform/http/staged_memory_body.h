// A body held in a block of staging memory, sent as one piece.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/http/body_stream.h"
#include "platform/memory/staging_memory.h"

namespace platform::http {

// Hands out the first `length` bytes of `lease` as one piece and keeps the block until the
// response has gone.
class StagedMemoryBody final : public BodyStream {
 public:
  StagedMemoryBody(memory::StagingMemory::Lease lease, size_t length)
      : lease_(std::move(lease)), length_(length) {}

  Result<Piece> Next() override {
    return Piece{.bytes = std::string_view(lease_.Bytes().data(), length_), .last = true};
  }

 private:
  memory::StagingMemory::Lease lease_;
  size_t length_;
};

}  // namespace platform::http
