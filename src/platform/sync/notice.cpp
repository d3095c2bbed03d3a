/*
 * Keeps one pending flag per notice, all under one process-wide lock. Post sets the flag and wakes
 * the waiters; TryTake and WaitAny clear it under the same lock, so two takers never get the same
 * post.
 */
#include "platform/sync/notice.h"

#include <condition_variable>
#include <mutex>

namespace platform::sync {
namespace {

// Notices are few and rarely posted, so one lock and one condition serve them all.
std::mutex& noticeMutex() {
  static std::mutex mu;
  return mu;
}

std::condition_variable& noticeCond() {
  static std::condition_variable cv;
  return cv;
}

}  // namespace

void Notice::Post() {
  {
    const std::lock_guard lock(noticeMutex());
    pending_ = true;
  }
  // Waiters may want different notices, so all wake and rescan.
  noticeCond().notify_all();
}

bool Notice::TryTake() {
  const std::lock_guard lock(noticeMutex());
  const bool was = pending_;
  pending_ = false;
  return was;
}

bool Notice::Pending() const {
  const std::lock_guard lock(noticeMutex());
  return pending_;
}

size_t WaitAny(std::initializer_list<Notice*> notices) {
  std::unique_lock lock(noticeMutex());
  for (;;) {
    size_t i = 0;
    for (Notice* n : notices) {
      if (n->pending_) {
        // Only the first pending notice in list order is taken; later ones keep their flags.
        n->pending_ = false;
        return i;
      }
      ++i;
    }
    noticeCond().wait(lock);
  }
}

}  // namespace platform::sync
