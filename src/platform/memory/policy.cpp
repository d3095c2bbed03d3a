#include "platform/memory/policy.h"

#include <malloc.h>

#include <atomic>

namespace platform::memory {
namespace {

std::atomic<int64_t> open_conns{0};
std::atomic<int64_t> peak_conns{0};    // the highest count since the last trim
std::atomic<size_t> freed_storage{0};  // request storage freed since the last trim

}  // namespace

void ApplyHeapPolicy() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

void NoteConnOpened() {
  const int64_t now = open_conns.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t peak = peak_conns.load(std::memory_order_relaxed);
  while (now > peak && !peak_conns.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void NoteStorageFreed(size_t bytes) { freed_storage.fetch_add(bytes, std::memory_order_relaxed); }

namespace internal {

bool DropWarrantsTrim(int64_t peak, int64_t open) {
  return peak - open >= kTrimAfterCloses && open <= peak / 2;
}

}  // namespace internal

void NoteConnClosed() {
  const int64_t now = open_conns.fetch_sub(1, std::memory_order_relaxed) - 1;
  // One thread wins each trim: the others see the lowered peak or the count taken.
  size_t freed = freed_storage.load(std::memory_order_relaxed);
  if (freed >= kTrimAfterFreed &&
      freed_storage.compare_exchange_strong(freed, 0, std::memory_order_relaxed)) {
    malloc_trim(0);
    return;
  }
  int64_t peak = peak_conns.load(std::memory_order_relaxed);
  if (!internal::DropWarrantsTrim(peak, now)) return;
  if (!peak_conns.compare_exchange_strong(peak, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
}

}  // namespace platform::memory
