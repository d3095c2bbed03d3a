#include "platform/sync/work_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform::sync {
namespace {

TEST(WorkPoolTest, RunsEveryJobAwayFromTheCallerInOrderBeforeItEnds) {
  std::vector<int> ran;
  std::thread::id where;
  {
    WorkPool pool(1);
    for (int i = 0; i < 100; ++i) {
      pool.Submit([&ran, &where, i] {
        where = std::this_thread::get_id();
        ran.push_back(i);
      });
    }
  }
  ASSERT_EQ(ran.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  EXPECT_NE(where, std::this_thread::get_id());
}

}  // namespace
}  // namespace platform::sync
