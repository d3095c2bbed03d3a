// A count of bytes that several holders draw on, bounded by a limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace platform::memory {

// Bytes that may be held at once by everything that draws on the budget. Safe from any
// thread.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}

  // Takes `n` bytes of the budget; false, taking nothing, when fewer are left. The whole
  // limit can be taken, and not one byte more.
  bool Take(uint64_t n);
  void Give(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  uint64_t Used() const { return used_.load(std::memory_order_relaxed); }

  // Bytes of a budget held by one holder, given back when it goes. Move-only.
  class Grant {
   public:
    Grant(Grant&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), n_(other.n_) {}
    Grant& operator=(Grant&&) = delete;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant() {
      if (budget_ != nullptr) budget_->Give(n_);
    }

   private:
    friend class MemoryBudget;
    Grant(MemoryBudget* budget, uint64_t n) : budget_(budget), n_(n) {}

    MemoryBudget* budget_;
    uint64_t n_;
  };

  // Takes `n` bytes like Take, for as long as the grant lives; none when fewer are left.
  std::optional<Grant> TakeGrant(uint64_t n) {
    if (!Take(n)) return std::nullopt;
    return Grant(this, n);
  }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// Returns the process-wide budget for bodies held in memory because they could be staged
// neither in the staging memory nor in a temporary file: 64 MiB, a few large bodies'
// worth, so that a full or missing staging directory degrades to memory use that stays
// bounded instead of failing every large response at once.
MemoryBudget& SpillFallbackBudget();

// Returns the process-wide budget for response bodies held whole in memory while their
// clients read them, such as small archive entries (kHeldBodyBudget). A body that finds
// no room goes out another way: staged on disk, or made again as it is sent.
MemoryBudget& HeldBodyBudget();

// Returns the process-wide budget for the state of bodies made as they are sent, such as
// an archive entry inflated again piece by piece (kStreamStateBudget): what such a body
// holds while its client does not read.
MemoryBudget& StreamStateBudget();

}  // namespace platform::memory
