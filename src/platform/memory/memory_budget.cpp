/*
 * Claims bytes by compare-and-swap, without a lock, and keeps each shared budget in a
 * function-local static.
 */
#include "platform/memory/memory_budget.h"

#include "platform/memory/policy.h"

namespace platform::memory {

bool MemoryBudget::Take(uint64_t n) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Testing n first keeps limit_ - n from wrapping; with limit 100 and 70 used, 30 fits and 31
    // fails.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

MemoryBudget& SpillFallbackBudget() {
  static MemoryBudget budget(64 << 20);
  return budget;
}

MemoryBudget& HeldBodyBudget() {
  static MemoryBudget budget(kHeldBodyBudget);
  return budget;
}

MemoryBudget& StreamStateBudget() {
  // Concurrent first calls still construct it only once.
  static MemoryBudget budget(kStreamStateBudget);
  return budget;
}

}  // namespace platform::memory
