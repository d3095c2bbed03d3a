// Bounded waits on a notice for tests of timers.
#pragma once

#include <chrono>
#include <thread>

#include "platform/sync/notice.h"

namespace testing_support {

// Takes the notice if it is posted within `limit`. Keep the limit generous: on a loaded
// machine an expiry that is due comes late, but never early.
inline bool PostedWithin(platform::sync::Notice& n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (n.TryTake()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Waits at most `limit` until the notice is pending, leaving it pending.
inline bool PendingWithin(const platform::sync::Notice& n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (n.Pending()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace testing_support
