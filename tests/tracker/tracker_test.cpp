/*
 * Checks when an idle tracker logs, and when it posts its expiry notice, as connections report
 * state changes. The tests feed ConnState reports in by hand, so no server is involved. One
 * table-driven test compares the lines logged after each report, the timer tests use short real
 * periods and watch Done(), and the last two check which tracker NewIdleTracker picks for extreme
 * periods.
 */
#include "tracker/tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/notice_wait.h"
#include "tracker/dummy_tracker.h"
#include "tracker/server_tracker.h"

namespace tracker {
namespace {

using namespace std::chrono_literals;
using platform::http::ConnState;

constexpr std::string_view kActive = "Active state: stopping timer";
constexpr std::string_view kInactive = "Inactive state: restarting timer";

struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  serverIdleTracker::LogFn Fn() {
    // The returned function captures this, so the Recorder has to outlive the tracker; the tests
    // declare it first so that it is destroyed last.
    return [this](std::string_view line) {
      const std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  // Empties the log as it reads it, so each call sees only the lines added since the one before.
  std::vector<std::string> Take() {
    const std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

TEST(ServerTrackerTest, StateSequencesLogAsConnectionsComeAndGo) {
  struct Step {
    uint64_t conn;
    ConnState state;
    std::string_view line;  // empty: no line
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A line is due only when the set of busy connections turns empty or stops being empty. In the
  // overlapping case 1, 2 and 3 become busy, 1 closes, 2 goes idle, and only the close of 3
  // empties the set and logs; 2 is already idle when it closes.
  const Case cases[] = {
      {"one request on a kept connection, closed later",
       {{1, ConnState::kNew, kActive},
        {1, ConnState::kActive, ""},
        {1, ConnState::kIdle, kInactive},
        {1, ConnState::kClosed, ""}}},
      {"connects and closes without sending",
       {{1, ConnState::kNew, kActive}, {1, ConnState::kClosed, kInactive}}},
      {"three requests on one connection",
       {{1, ConnState::kNew, kActive},
        {1, ConnState::kActive, ""},
        {1, ConnState::kIdle, kInactive},
        {1, ConnState::kActive, kActive},
        {1, ConnState::kIdle, kInactive},
        {1, ConnState::kActive, kActive},
        {1, ConnState::kIdle, kInactive},
        {1, ConnState::kClosed, ""}}},
      {"overlapping busy periods",
       {{1, ConnState::kNew, kActive},
        {2, ConnState::kNew, ""},
        {1, ConnState::kActive, ""},
        {1, ConnState::kClosed, ""},
        {2, ConnState::kActive, ""},
        {3, ConnState::kNew, ""},
        {2, ConnState::kIdle, ""},
        {3, ConnState::kClosed, kInactive},
        {2, ConnState::kClosed, ""}}},
      {"hijacked counts as active",
       {{1, ConnState::kHijacked, kActive}, {1, ConnState::kClosed, kInactive}}},
      {"reports for unknown connections change nothing",
       {{7, ConnState::kIdle, ""}, {7, ConnState::kClosed, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // An hour keeps the timer from expiring during a case, and a new tracker per case lets
    // connection numbers repeat.
    serverIdleTracker t(1h, rec.Fn());
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.conn);
      t.ConnState(s.conn, s.state);
      std::vector<std::string> want;
      if (!s.line.empty()) want.emplace_back(s.line);
      EXPECT_EQ(rec.Take(), want);
    }
  }
}

TEST(ServerTrackerTest, TimerRunsFromCreationStopsWhileActiveAndRestartsWhenIdle) {
  Recorder rec;
  serverIdleTracker t(40ms, rec.Fn());
  // Counted from creation, with no connection at all.
  ASSERT_TRUE(testing_support::PostedWithin(t.Done(), 5s));

  t.ConnState(1, ConnState::kNew);
  // Over three 40ms periods, so a timer left running would have expired by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(t.Done().TryTake()) << "expired while a connection was active";

  t.ConnState(1, ConnState::kIdle);
  EXPECT_TRUE(testing_support::PostedWithin(t.Done(), 5s));
  EXPECT_EQ(&t.Done(), &t.Done());
}

TEST(ServerTrackerTest, ExpiryJustBeforeANewConnectionStaysPending) {
  Recorder rec;
  serverIdleTracker t(1ms, rec.Fn());
  ASSERT_TRUE(testing_support::PendingWithin(t.Done(), 5s));
  t.ConnState(1, ConnState::kNew);
  // The new connection stops the timer but must not withdraw a notice already posted.
  EXPECT_TRUE(t.Done().TryTake());
}

TEST(TrackerTest, ZeroSecondsNeverExpiresAndLogsNothing) {
  auto t = NewIdleTracker(0);
  EXPECT_NE(dynamic_cast<dummyIdleTracker*>(t.get()), nullptr);
  t->ConnState(1, ConnState::kNew);
  t->ConnState(1, ConnState::kClosed);
  EXPECT_FALSE(t->Done().TryTake());
}

TEST(TrackerTest, PeriodsBeyondTheClockNeverExpire) {
  // Multiplied out naively, these wrap into negative or short periods.
  for (const uint64_t seconds : {9223372037ull, 18446744073709551615ull, 18446744074ull}) {
    // In 64-bit nanoseconds, 9223372037 s just passes the signed maximum and turns negative, while
    // 18446744074 s wraps to about 0.29 s.
    SCOPED_TRACE(seconds);
    auto t = NewIdleTracker(seconds);
    ASSERT_NE(dynamic_cast<serverIdleTracker*>(t.get()), nullptr);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(t->Done().TryTake());
  }
}

}  // namespace
}  // namespace tracker
