/*
 * Gives each timer a thread that waits for the deadline and then posts a notice. The other methods
 * change the deadline or quit_ under mu_ and signal cv_, so that the thread works out its wait
 * afresh.
 */
#include "platform/sync/timer.h"

namespace platform::sync {
namespace {

// Returns `after` from now, or nothing when that lies beyond what the clock can hold.
std::optional<Timer::Clock::time_point> deadlineAfter(Timer::Clock::duration after) {
  const auto now = Timer::Clock::now();
  // Compares against the room left on the clock, since now + after could overflow.
  if (after > Timer::Clock::time_point::max() - now) return std::nullopt;
  return now + after;
}

}  // namespace

Timer::Timer(Clock::duration after) : deadline_(deadlineAfter(after)) {
  thread_ = std::thread([this] { run(); });
}

Timer::~Timer() {
  {
    const std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Timer::Stop() {
  {
    const std::lock_guard lock(mu_);
    deadline_.reset();
  }
  cv_.notify_all();
}

void Timer::Reset(Clock::duration after) {
  {
    const std::lock_guard lock(mu_);
    deadline_ = deadlineAfter(after);
  }
  cv_.notify_all();
}

void Timer::run() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!deadline_) {
      cv_.wait(lock);
    } else if (Clock::now() < *deadline_) {
      cv_.wait_until(lock, *deadline_);
    } else {
      // Cleared before the post, so one deadline posts once and the loop goes back to an untimed
      // wait.
      deadline_.reset();
      expired_.Post();
    }
  }
}

}  // namespace platform::sync
