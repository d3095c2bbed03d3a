#include "platform/memory/staging_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace platform::memory {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

TEST(StagingMemoryTest, LendsWritableBytesWithinTheBlockSizeAndTheBudget) {
  StagingMemory mem(3 * kMiB, 2 * kMiB, 1h);
  EXPECT_FALSE(mem.Take(2 * kMiB + 1)) << "above the block size";
  std::optional<StagingMemory::Lease> a = mem.Take(2 * kMiB);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Bytes().size(), 2 * kMiB);
  std::memset(a->Bytes().data(), 'a', a->Bytes().size());
  EXPECT_FALSE(mem.Take(2 * kMiB)) << "two blocks of 2 MiB exceed the budget";
  std::optional<StagingMemory::Lease> b = mem.Take(kMiB);
  ASSERT_TRUE(b);
  std::memset(b->Bytes().data(), 'b', b->Bytes().size());
  EXPECT_EQ(mem.Held(), 3 * kMiB);
  EXPECT_EQ(a->Bytes()[2 * kMiB - 1], 'a') << "the blocks do not overlap";
}

TEST(StagingMemoryTest, ReusesAnIdleBlockAndFreesIdleOnesToMakeRoom) {
  StagingMemory mem(4 * kMiB, 4 * kMiB, 1h);
  char* first = nullptr;
  {
    auto a = mem.Take(3 * kMiB);
    ASSERT_TRUE(a);
    first = a->Bytes().data();
  }
  {
    // The block comes back as it was: no new mapping, nothing more held.
    auto again = mem.Take(2 * kMiB);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Bytes().data(), first);
    EXPECT_EQ(mem.Held(), 3 * kMiB);
    // A second block does not fit beside the one lent.
    EXPECT_FALSE(mem.Take(2 * kMiB));
  }
  {
    // Growing the idle block to 4 MiB fits the budget.
    auto big = mem.Take(4 * kMiB);
    ASSERT_TRUE(big);
    EXPECT_EQ(mem.Held(), 4 * kMiB);
  }
  auto a = mem.Take(kMiB);
  ASSERT_TRUE(a);
  // The idle 4 MiB block was the one lent again; with it lent, nothing else fits.
  EXPECT_FALSE(mem.Take(kMiB));
}

TEST(StagingMemoryTest, AnIdleBlockGrowsOnlyWithinTheBudget) {
  StagingMemory mem(3 * kMiB, 4 * kMiB, 1h);
  { ASSERT_TRUE(mem.Take(2 * kMiB)); }
  // The only block is idle, but growing it past the budget is no more allowed than a
  // second block would be.
  EXPECT_FALSE(mem.Take(3 * kMiB + 1));
  EXPECT_EQ(mem.Held(), 2 * kMiB);
  EXPECT_TRUE(mem.Take(3 * kMiB)) << "growing it to exactly the budget";
}

TEST(StagingMemoryTest, IdleBlocksGoBackToTheSystem) {
  StagingMemory mem(8 * kMiB, 2 * kMiB, 20ms);
  {
    auto a = mem.Take(2 * kMiB);
    auto b = mem.Take(kMiB);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(mem.Held(), 3 * kMiB);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (mem.Held() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(mem.Held(), 0u);
  // A lent block is never taken back.
  auto c = mem.Take(kMiB);
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mem.Held(), kMiB);
  c->Bytes()[0] = 'c';
}

// Each idle block goes back once it has been idle long enough, counted from its own
// release: not at once, and the one released first goes first while the fresher one stays.
// Every block is lent while the memory's thread settles into its wait, so only the wake-up
// that a release gives sets it going.
TEST(StagingMemoryTest, TheOldestIdleBlockGoesBackFirstAndNoneAtOnce) {
  StagingMemory mem(8 * kMiB, 2 * kMiB, 3s);
  std::optional<StagingMemory::Lease> old_block = mem.Take(2 * kMiB);
  std::optional<StagingMemory::Lease> fresh_block = mem.Take(kMiB);
  ASSERT_TRUE(old_block && fresh_block);
  std::this_thread::sleep_for(100ms);
  old_block.reset();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(mem.Held(), 3 * kMiB) << "a block went back as soon as it was idle";
  fresh_block.reset();
  const auto held_once_changed = [&mem](uint64_t from) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    uint64_t held = mem.Held();
    while (held == from && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      held = mem.Held();
    }
    return held;
  };
  EXPECT_EQ(held_once_changed(3 * kMiB), kMiB) << "the older block goes back alone, first";
  EXPECT_EQ(held_once_changed(kMiB), 0U);
}

// The process-wide memories give a block back within seconds of its last use, so that a
// burst of large responses does not leave the process at its peak.
TEST(StagingMemoryTest, TheProcessWideMemoriesGiveIdleBlocksBackWithinSeconds) {
  StagingMemory* const memories[] = {&StagingMemory::Shared(), &StagingMemory::Scratch()};
  for (StagingMemory* mem : memories) ASSERT_TRUE(mem->Take(kMiB));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto all_back = [&] { return memories[0]->Held() == 0 && memories[1]->Held() == 0; };
  while (!all_back() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(memories[0]->Held(), 0U) << "shared";
  EXPECT_EQ(memories[1]->Held(), 0U) << "scratch";
}

}  // namespace
}  // namespace platform::memory
