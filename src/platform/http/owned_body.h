// A body held whole in memory, sent as one piece, with the room it was given in a budget.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/http/body_stream.h"
#include "platform/memory/memory_budget.h"

namespace platform::http {

// Hands out `bytes` as one piece and keeps them, and the grant of budget they were held
// under, until the response has gone.
class OwnedBody final : public BodyStream {
 public:
  explicit OwnedBody(std::string bytes,
                     std::optional<memory::MemoryBudget::Grant> grant = std::nullopt)
      : bytes_(std::move(bytes)), grant_(std::move(grant)) {}

  Result<Piece> Next() override { return Piece{.bytes = bytes_, .last = true}; }

 private:
  std::string bytes_;
  std::optional<memory::MemoryBudget::Grant> grant_;
};

}  // namespace platform::http
