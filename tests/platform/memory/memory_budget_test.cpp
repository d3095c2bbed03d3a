#include "platform/memory/memory_budget.h"

#include <gtest/gtest.h>

namespace platform::memory {
namespace {

TEST(MemoryBudgetTest, TheWholeLimitCanBeTakenAndNotOneByteMore) {
  MemoryBudget budget(1000);
  EXPECT_FALSE(budget.Take(1001));
  EXPECT_EQ(budget.Used(), 0U) << "a refused take takes nothing";
  ASSERT_TRUE(budget.Take(600));
  EXPECT_FALSE(budget.Take(401));
  ASSERT_TRUE(budget.Take(400)) << "an exact fill";
  EXPECT_FALSE(budget.Take(1));
  EXPECT_EQ(budget.Used(), 1000U);
  budget.Give(1);
  EXPECT_TRUE(budget.Take(1));
  // A request near the largest value cannot wrap around the limit.
  budget.Give(1000);
  EXPECT_FALSE(budget.Take(~uint64_t{0}));
}

}  // namespace
}  // namespace platform::memory
