#include "platform/http/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>

namespace platform::http {
namespace {

// The heap is trimmed when at least this many connections have closed since the highest
// count, and at least half of them: a few trims after a burst, none under steady churn.
constexpr int64_t kTrimDrop = 1024;

std::atomic<int64_t> open_conns{0};
std::atomic<int64_t> peak_conns{0};  // the highest count since the last trim

}  // namespace

void NoteConnOpened() {
  const int64_t now = open_conns.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t peak = peak_conns.load(std::memory_order_relaxed);
  while (now > peak && !peak_conns.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void NoteConnClosed() {
  const int64_t now = open_conns.fetch_sub(1, std::memory_order_relaxed) - 1;
  int64_t peak = peak_conns.load(std::memory_order_relaxed);
  if (peak - now < kTrimDrop || now > peak / 2) return;
  // One thread wins the trim; the others see the lowered peak.
  if (!peak_conns.compare_exchange_strong(peak, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
}

}  // namespace platform::http
