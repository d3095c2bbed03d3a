#include "platform/sync/work_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "platform/sync/cores.h"

namespace platform::sync {
namespace {

// The pool's threads run this much nicer than the event loops. At 10 the scheduler gives
// a busy pool thread about a tenth of a core's share against a busy loop thread, so a
// small request waits for the pool by at most a few milliseconds, while the pool still
// has every idle cycle.
constexpr int kNiceness = 10;

}  // namespace

WorkPool::WorkPool(size_t threads) {
  if (threads == 0) threads = 1;
  most_large_ = threads > 1 ? threads - 1 : 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkPool::Submit(std::move_only_function<void()> job, Size size) {
  {
    const std::lock_guard lock(mu_);
    (size == Size::kLarge ? large_ : bounded_).push_back(std::move(job));
  }
  // Every thread is woken: the one that would wake alone might be the one that must not
  // take a large job.
  wake_.notify_all();
}

bool WorkPool::jobReady() const {
  return !bounded_.empty() || (!large_.empty() && large_running_ < most_large_);
}

void WorkPool::run() {
  // Linux keeps a niceness per thread; failing to lower it leaves the thread as it was.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNiceness);
  for (;;) {
    std::move_only_function<void()> job;
    bool large = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return jobReady() || (stopping_ && large_.empty()); });
      if (!jobReady()) return;
      large = bounded_.empty();
      auto& queue = large ? large_ : bounded_;
      job = std::move(queue.front());
      queue.pop_front();
      if (large) ++large_running_;
    }
    job();
    if (large) {
      {
        const std::lock_guard lock(mu_);
        --large_running_;
      }
      wake_.notify_all();
    }
  }
}

WorkPool& WorkPool::Shared() {
  static WorkPool pool(std::max(2U, UsableCores()));
  return pool;
}

}  // namespace platform::sync
