// A count of bytes that several holders draw on, bounded by a limit.
#pragma once

#include <atomic>
#include <cstdint>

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

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// Returns the process-wide budget for bodies held in memory because they could be staged
// neither in the staging memory nor in a temporary file: 64 MiB, a few large bodies'
// worth, so that a full or missing staging directory degrades to memory use that stays
// bounded instead of failing every large response at once.
MemoryBudget& SpillFallbackBudget();

}  // namespace platform::memory
