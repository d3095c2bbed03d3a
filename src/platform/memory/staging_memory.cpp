#include "platform/memory/staging_memory.h"

#include <sys/mman.h>

#include <utility>

#include "platform/memory/policy.h"

namespace platform::memory {
namespace {

// Huge pages, where the system has them, make the copies into and out of a block cheaper
// (fewer translation misses, which are dear under virtualisation); they need 2 MiB
// alignment.
constexpr size_t kHugePage = 2 << 20;

// Maps `n` bytes, a multiple of kHugePage, on a kHugePage boundary; nullptr on failure.
char* mapBlock(size_t n) {
  void* p = ::mmap(nullptr, n + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* start = static_cast<char*>(p);
  const auto addr = reinterpret_cast<uintptr_t>(start);
  char* aligned = start + ((kHugePage - addr % kHugePage) % kHugePage);
  if (aligned > start) ::munmap(start, static_cast<size_t>(aligned - start));
  char* end = start + n + kHugePage;
  if (end > aligned + n) ::munmap(aligned + n, static_cast<size_t>(end - (aligned + n)));
  (void)::madvise(aligned, n, MADV_HUGEPAGE);
  return aligned;
}

}  // namespace

StagingMemory::StagingMemory(uint64_t budget, size_t block_size, Clock::duration keep_idle)
    : budget_(budget), block_size_(block_size), keep_idle_(keep_idle) {}

StagingMemory::~StagingMemory() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  for (Block& b : blocks_) {
    if (b.data != nullptr) ::munmap(b.data, block_size_);
  }
}

StagingMemory::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), block_(other.block_), bytes_(other.bytes_) {}

StagingMemory::Lease::~Lease() {
  if (owner_ != nullptr) owner_->giveBack(block_);
}

std::optional<StagingMemory::Lease> StagingMemory::Take(size_t n) {
  if (n > block_size_) return std::nullopt;
  const std::lock_guard lock(mu_);
  if (stopping_) return std::nullopt;
  // An idle block that was already used for `n` bytes costs nothing more; else the one
  // used most, whose pages are there as far as they go.
  Block* best = nullptr;
  for (Block& b : blocks_) {
    if (b.data == nullptr || b.lent) continue;
    if (best == nullptr || (best->used < n && b.used > best->used) ||
        (b.used >= n && b.used < best->used)) {
      best = &b;
    }
  }
  const size_t have = best != nullptr ? best->used : 0;
  const uint64_t growth = n > have ? n - have : 0;
  // Other idle blocks make room when the budget is short.
  while (held_ + growth > budget_) {
    Block* spare = nullptr;
    for (Block& b : blocks_) {
      if (b.data != nullptr && !b.lent && &b != best) spare = &b;
    }
    if (spare == nullptr) return std::nullopt;
    unmap(*spare);
  }
  if (best == nullptr) {
    char* p = mapBlock(block_size_);
    if (p == nullptr) return std::nullopt;
    for (Block& b : blocks_) {
      if (b.data == nullptr) best = &b;
    }
    if (best == nullptr) best = &blocks_.emplace_back();
    best->data = p;
    best->used = 0;
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  }
  held_ += growth;
  if (n > best->used) best->used = n;
  best->lent = true;
  return Lease(this, static_cast<size_t>(best - blocks_.data()), std::span<char>(best->data, n));
}

uint64_t StagingMemory::Held() {
  const std::lock_guard lock(mu_);
  return held_;
}

void StagingMemory::giveBack(size_t block) {
  {
    const std::lock_guard lock(mu_);
    Block& b = blocks_[block];
    b.lent = false;
    b.idle_since = Clock::now();
  }
  wake_.notify_all();
}

void StagingMemory::unmap(Block& b) {
  ::munmap(b.data, block_size_);
  b.data = nullptr;
  held_ -= b.used;
  b.used = 0;
}

void StagingMemory::reap() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (Block& b : blocks_) {
      if (b.data == nullptr || b.lent) continue;
      if (now - b.idle_since >= keep_idle_) {
        unmap(b);
      } else if (!next || b.idle_since + keep_idle_ < *next) {
        next = b.idle_since + keep_idle_;
      }
    }
    if (next) {
      wake_.wait_until(lock, *next);
    } else {
      wake_.wait(lock);
    }
  }
}

// Both are never destroyed: leases may still be out in other threads while the process
// exits.
StagingMemory& StagingMemory::Shared() {
  static auto* shared = new StagingMemory(kStagingBudget, kStagingBlock, kStagingKeepIdle);
  return *shared;
}

StagingMemory& StagingMemory::Scratch() {
  static auto* scratch = new StagingMemory(kStagingBudget, kStagingBlock, kStagingKeepIdle);
  return *scratch;
}

}  // namespace platform::memory
