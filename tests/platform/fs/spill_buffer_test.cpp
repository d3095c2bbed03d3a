#include "platform/fs/spill_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/pattern.h"
#include "support/temp_tree.h"

namespace platform::fs {
namespace {

using memory::MemoryBudget;
using testing_support::Pattern;
using testing_support::TempTree;

// Returns the buffer's bytes: memory, then the file.
std::string contentOf(const SpillBuffer& b) {
  std::string out(b.Memory());
  std::string file(b.FileLength(), '\0');
  if (b.File() >= 0) {
    EXPECT_EQ(::pread(b.File(), file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
  }
  return out + file;
}

TEST(SpillBufferTest, KeepsTheFirstBytesInMemoryAndTheRestInANamelessFile) {
  struct Case {
    const char* name;
    size_t memory_limit;
    std::vector<size_t> appends;
    uint64_t want_memory;
  };
  const Case cases[] = {
      {"fits in memory", 100, {40, 60}, 100},
      {"nothing in memory", 0, {1, 300000}, 0},
      // Many small appends cross the limit and the size of one file write.
      {"lines", 1000, std::vector<size_t>(5000, 77), 1000},
      // A large append after a small one, then one that goes straight to the file.
      {"large pieces", 10, {5, 600000, 700000}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree dir;
    MemoryBudget budget(0);
    TempSpace space(dir.root());
    SpillBuffer b(c.memory_limit, space, budget);
    std::string want;
    size_t seed = 0;
    for (size_t n : c.appends) {
      const std::string piece = Pattern(n, seed++);
      ASSERT_TRUE(b.Append(piece));
      want += piece;
    }
    ASSERT_TRUE(b.Finish());
    EXPECT_EQ(b.Size(), want.size());
    EXPECT_EQ(b.Memory().size(), c.want_memory);
    EXPECT_EQ(b.FileLength(), want.size() - c.want_memory);
    EXPECT_TRUE(contentOf(b) == want);
    // The staged bytes have no name anybody else could open.
    EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
  }
}

TEST(SpillBufferTest, WithoutAStagingDirectoryBytesStayInMemoryWithinTheBudget) {
  TempTree dir;
  const std::string missing = dir.Path("missing");
  MemoryBudget budget(1000);
  TempSpace space(missing);
  {
    SpillBuffer b(10, space, budget);
    ASSERT_TRUE(b.Append(Pattern(600, 1)));
    ASSERT_TRUE(b.Finish());
    EXPECT_EQ(b.File(), -1);
    EXPECT_EQ(b.Memory(), Pattern(600, 1));
    EXPECT_EQ(budget.Used(), 590U);

    // A second buffer finds the budget too small and fails with the staging error.
    SpillBuffer other(10, space, budget);
    const Status st = other.Append(Pattern(600, 2));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "open " + missing + ": no such file or directory");
    EXPECT_EQ(budget.Used(), 590U);
  }
  EXPECT_EQ(budget.Used(), 0U);
}

TEST(SpillBufferTest, AFileThatFillsUpMovesBackToMemoryWithinTheBudget) {
  // A file size limit makes writes fail part way, as a full disk does.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  TempTree dir;
  const std::string want = Pattern(700000);
  MemoryBudget roomy(1 << 20);
  MemoryBudget tight(200000);
  TempSpace space(dir.root());
  SpillBuffer moved(0, space, roomy);
  SpillBuffer failed(0, space, tight);
  // After a write that succeeds: 90,000 bytes in the file, which fit the tight budget.
  SpillBuffer late(0, space, tight);
  const Status moved_st = moved.Append(want);
  const Status failed_st = failed.Append(want);
  const Status late_first = late.Append(Pattern(90000, 3));
  const Status late_flush = late.Finish();
  const Status late_st = late.Append(want);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(moved_st);
  ASSERT_TRUE(moved.Finish());
  EXPECT_EQ(moved.File(), -1);
  EXPECT_TRUE(contentOf(moved) == want);
  EXPECT_EQ(roomy.Used(), want.size());

  ASSERT_FALSE(failed_st);
  EXPECT_EQ(failed_st.error().Message(), "write " + dir.root() + ": file too large");

  ASSERT_TRUE(late_first);
  ASSERT_TRUE(late_flush);
  ASSERT_FALSE(late_st);
  // A buffer that failed holds nothing: neither memory of the budget nor file space.
  EXPECT_EQ(tight.Used(), 0U);
  EXPECT_EQ(late.Size(), 0U);
  EXPECT_EQ(space.Used(), 0U);
}

TEST(SpillBufferTest, RoomIsTakenFromTheFileSpaceThenFromMemoryAndGivenBack) {
  TempTree dir;
  MemoryBudget memory(1000);
  // The file system has far more than a tenth free, so the space's own bound decides.
  TempSpace space(dir.root(), 5000);
  {
    SpillBuffer a(0, space, memory);
    ASSERT_TRUE(a.Reserve(5000));
    EXPECT_EQ(space.Used(), 5000U);
    ASSERT_TRUE(a.Append(Pattern(5000, 1)));
    ASSERT_TRUE(a.Finish());
    EXPECT_EQ(a.FileLength(), 5000U);

    // No file space is left: the next buffer's bytes are held in memory, within its budget.
    SpillBuffer b(0, space, memory);
    ASSERT_TRUE(b.Reserve(1000));
    EXPECT_EQ(memory.Used(), 1000U);
    ASSERT_TRUE(b.Append(Pattern(1000, 2)));
    EXPECT_EQ(b.File(), -1);
    EXPECT_EQ(b.Memory(), Pattern(1000, 2));

    // Neither has room now, and a refused reservation takes nothing.
    SpillBuffer c(0, space, memory);
    const Status refused = c.Reserve(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "no room to stage the body");
    // A buffer that grows without a reservation is bounded the same way.
    EXPECT_FALSE(c.Append(Pattern(300000, 3)));
    EXPECT_EQ(space.Used(), 5000U);
    EXPECT_EQ(memory.Used(), 1000U);
  }
  EXPECT_EQ(space.Used(), 0U);
  EXPECT_EQ(memory.Used(), 0U);
}

}  // namespace
}  // namespace platform::fs
