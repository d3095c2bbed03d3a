#include "platform/sync/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/notice_wait.h"

namespace platform::sync {
namespace {

using namespace std::chrono_literals;


TEST(TimerTest, ExpiresOnceAfterItsDuration) {
  const auto start = std::chrono::steady_clock::now();
  Timer t(30ms);
  ASSERT_TRUE(testing_support::PostedWithin(t.C(), 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(t.C().TryTake());
}

TEST(TimerTest, StopCancelsAndResetRestarts) {
  // Long enough that even a loaded machine stops it before it is due, short enough that
  // it would be due during the sleep.
  Timer t(300ms);
  t.Stop();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(t.C().TryTake());
  t.Reset(20ms);
  EXPECT_TRUE(testing_support::PostedWithin(t.C(), 5s));
}

TEST(TimerTest, PendingExpirySurvivesStopAndReset) {
  Timer t(1ms);
  ASSERT_TRUE(testing_support::PendingWithin(t.C(), 5s));  // expired, and nobody took it
  t.Stop();
  t.Reset(1h);
  EXPECT_TRUE(t.C().TryTake());
  EXPECT_FALSE(t.C().TryTake());
}

TEST(TimerTest, TheLongestDurationNeverExpires) {
  Timer t(Timer::Clock::duration::max());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(t.C().TryTake());
  t.Reset(Timer::Clock::duration::max());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(t.C().TryTake());
}

}  // namespace
}  // namespace platform::sync
