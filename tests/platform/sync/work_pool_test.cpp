/*
 * Checks that a WorkPool runs jobs off the calling thread, in order when it has one thread, and
 * that large jobs cannot take up every thread. Both tests end the pool's block before their final
 * checks, since its destructor runs the jobs still queued.
 */
#include "platform/sync/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
  // No lock guards `ran` and `where`: the pool's one thread writes them, and they are read only
  // after the pool has ended.
  ASSERT_EQ(ran.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(WorkPoolTest, LargeJobsLeaveAThreadForBoundedOnes) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> large_started{0};
  std::atomic<bool> bounded_ran{false};
  {
    WorkPool pool(2);
    for (int i = 0; i < 3; ++i) {
      pool.Submit(
          [&] {
            ++large_started;
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
          },
          WorkPool::Size::kLarge);
    }
    pool.Submit([&] { bounded_ran = true; });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!bounded_ran && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // This must not be an ASSERT: returning here would destroy the pool while a large job still
    // waits for `release`, and the destructor would never end.
    EXPECT_TRUE(bounded_ran) << "a bounded job waited behind the large ones";
    EXPECT_EQ(large_started, 1) << "large jobs took every thread";
    {
      const std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(large_started, 3) << "the pool ran every large job before it ended";
}

}  // namespace
}  // namespace platform::sync
