// Subscription to the interrupt signal (SIGINT) into a one-slot notice.
#pragma once

#include <atomic>
#include <thread>

#include "platform/sync/notice.h"

namespace platform::sync {

// While an InterruptSubscription lives, SIGINT no longer ends the process: each one is
// posted to Queue() (dropped when one is pending). Create it before any other thread is
// started, so that every thread inherits the blocked signal.
class InterruptSubscription {
 public:
  InterruptSubscription();
  ~InterruptSubscription();
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;

  Notice& Queue() { return notice_; }

 private:
  Notice notice_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace platform::sync
