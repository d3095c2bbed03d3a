/*
 * Blocks SIGINT in the constructing thread and starts a thread that collects it with sigwait and
 * posts it to the notice.
 */
#include "platform/sync/interrupt.h"

#include <pthread.h>
#include <signal.h>

namespace platform::sync {
namespace {

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

InterruptSubscription::InterruptSubscription() {
  const sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stop_.load()) return;
      notice_.Post();
    }
  });
}

InterruptSubscription::~InterruptSubscription() {
  stop_.store(true);
  // The thread sleeps in sigwait, so it takes a signal to make it look at stop_, which must be set
  // first.
  pthread_kill(thread_.native_handle(), SIGINT);
  thread_.join();
  const sigset_t set = interruptSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace platform::sync
