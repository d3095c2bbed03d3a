// A one-shot timer on the monotonic clock whose expiry goes into a one-slot notice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/sync/notice.h"

namespace platform::sync {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the timer: it expires `after` from now. Duration::max() never expires.
  explicit Timer(Clock::duration after);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Cancels an expiry that has not happened yet. An expiry already posted stays pending.
  void Stop();
  // Sets the timer to expire `after` from now, whether it is stopped, running or expired.
  // An expiry already posted stays pending.
  void Reset(Clock::duration after);
  // Returns the expiry notice; an expiry is posted without blocking and dropped when one
  // is already pending.
  Notice& Expiry() { return expired_; }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;  // guarded by mu_; empty while stopped
  bool quit_ = false;                          // guarded by mu_
  Notice expired_;
  std::thread thread_;
};

}  // namespace platform::sync
