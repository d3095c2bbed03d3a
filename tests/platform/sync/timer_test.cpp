#include "platform/sync/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "support/notice_wait.h"

namespace platform::sync {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a thread of its own and returns once it has ended. A faulty timer can
// block the body for good (its thread spinning with the lock held, say), and a blocked
// thread cannot be left behind: past a generous bound the run ends at once with a
// message, so that the fault fails in seconds instead of hanging the test binary.
void bounded(const std::function<void()>& body) {
  constexpr auto kLimit = 10s;
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(kLimit) != std::future_status::ready) {
    std::fprintf(stderr, "%s: the test did not end within 10 s; a timer call never returned\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::_Exit(1);
  }
  runner.join();
}

TEST(TimerTest, ExpiresOnceAfterItsDuration) {
  bounded([] {
    const auto start = std::chrono::steady_clock::now();
    Timer t(30ms);
    ASSERT_TRUE(testing_support::PostedWithin(t.Expiry(), 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(t.Expiry().TryTake());
  });
}

TEST(TimerTest, StopCancelsAndResetRestarts) {
  bounded([] {
    // Long enough that even a loaded machine stops it before it is due, short enough that
    // it would be due during the sleep.
    Timer t(300ms);
    t.Stop();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(t.Expiry().TryTake());
    t.Reset(20ms);
    EXPECT_TRUE(testing_support::PostedWithin(t.Expiry(), 5s));
  });
}

TEST(TimerTest, PendingExpirySurvivesStopAndReset) {
  bounded([] {
    Timer t(1ms);
    ASSERT_TRUE(testing_support::PendingWithin(t.Expiry(), 5s));  // expired, and nobody took it
    t.Stop();
    t.Reset(1h);
    EXPECT_TRUE(t.Expiry().TryTake());
    EXPECT_FALSE(t.Expiry().TryTake());
  });
}

TEST(TimerTest, TheLongestDurationNeverExpires) {
  bounded([] {
    Timer t(Timer::Clock::duration::max());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(t.Expiry().TryTake());
    t.Reset(Timer::Clock::duration::max());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(t.Expiry().TryTake());
  });
}

}  // namespace
}  // namespace platform::sync
