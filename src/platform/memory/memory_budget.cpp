/*
 * Reserves bytes against a fixed limit with a compare-and-swap loop.
 */
#include "platform/memory/memory_budget.h"

namespace platform::memory {

bool MemoryBudget::Take(uint64_t n) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Testing n first keeps limit_ - n from wrapping around.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

MemoryBudget& SpillFallbackBudget() {
  static MemoryBudget budget(64 << 20);
  return budget;
}

}  // namespace platform::memory
