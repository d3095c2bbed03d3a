// Large blocks of memory that hold whole bodies while they are sent, reused from one
// response to the next instead of mapped afresh: faulting in a fresh 8 MiB costs more than
// reading or inflating it on these virtual machines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace platform::memory {

class StagingMemory {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds at most `budget` bytes in blocks of `block_size` bytes each; a block that has
  // not been used for `keep_idle` goes back to the system.
  StagingMemory(uint64_t budget, size_t block_size, Clock::duration keep_idle);
  ~StagingMemory();
  StagingMemory(const StagingMemory&) = delete;
  StagingMemory& operator=(const StagingMemory&) = delete;

  // Room for one body, given back when it goes. Move-only.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    std::span<char> Bytes() const { return bytes_; }

   private:
    friend class StagingMemory;
    Lease(StagingMemory* owner, size_t block, std::span<char> bytes)
        : owner_(owner), block_(block), bytes_(bytes) {}

    StagingMemory* owner_;
    size_t block_;
    std::span<char> bytes_;
  };

  // Lends `n` bytes; none when `n` is above the block size or the budget has no room for
  // them besides what the other blocks hold. Safe from any thread.
  std::optional<Lease> Take(size_t n);

  // Returns the bytes that the blocks may hold resident: what each was used for at most.
  uint64_t Held();

  // Returns the process-wide staging memory for bodies (see kStagingBudget).
  static StagingMemory& Shared();

  // Returns the process-wide scratch memory for work that needs a large buffer only while
  // it runs, such as inflating an entry that is then staged elsewhere; sized like Shared()
  // but apart from it, so that bodies that wait for slow readers never take it all.
  static StagingMemory& Scratch();

 private:
  struct Block {
    char* data = nullptr;  // nullptr once given back to the system
    size_t used = 0;       // the most bytes ever lent from it
    bool lent = false;
    Clock::time_point idle_since;
  };

  void giveBack(size_t block);
  // Unmaps the idle block `b`; mu_ is held.
  void unmap(Block& b);
  void reap();

  const uint64_t budget_;
  const size_t block_size_;
  const Clock::duration keep_idle_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Block> blocks_;  // guarded by mu_
  uint64_t held_ = 0;          // guarded by mu_: the sum of the blocks' used bytes
  bool stopping_ = false;      // guarded by mu_
  std::thread reaper_;         // started with the first block
};

}  // namespace platform::memory
