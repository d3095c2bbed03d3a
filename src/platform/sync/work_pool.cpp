#include "platform/sync/work_pool.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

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
  most_threads_ = threads;
  most_large_ = threads > 1 ? threads - 1 : 1;
  // So that starting a thread never needs memory beyond the thread's own.
  threads_.reserve(threads);
}

WorkPool::~WorkPool() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // No thread starts once stopping_ is set, so threads_ stays as it is now.
  for (std::thread& t : threads_) t.join();
}

void WorkPool::Submit(std::move_only_function<void()> job, Size size) {
  {
    std::unique_lock lock(mu_);
    auto& queue = size == Size::kLarge ? large_ : bounded_;
    queue.push_back(std::move(job));
    // A thread that waits takes the job once woken; more ready jobs than waiting threads
    // need one more thread, as long as the pool may grow. A job that a job submits while
    // the pool is being destroyed goes to the threads there are.
    if (readyJobs() > waiting_ && threads_.size() < most_threads_ &&
        (stopping_ || !startThread()) && threads_.empty()) {
      std::move_only_function<void()> here = std::move(queue.back());
      queue.pop_back();
      lock.unlock();
      here();
      return;
    }
  }
  // Every thread is woken: the one that would wake alone might be the one that must not
  // take a large job.
  wake_.notify_all();
}

bool WorkPool::jobReady() const { return readyJobs() > 0; }

size_t WorkPool::readyJobs() const {
  const size_t large_free = large_running_ < most_large_ ? most_large_ - large_running_ : 0;
  return bounded_.size() + std::min(large_.size(), large_free);
}

bool WorkPool::startThread() {
  // A new thread starts with the signal mask of the one that creates it, an event loop
  // or anything else that submits; with every signal blocked around its creation it
  // starts with all of them blocked and never has a moment without.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  try {
    threads_.emplace_back([this] { run(); });
    // It waits for a job from its start, so the next Submit does not start another.
    ++waiting_;
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

void WorkPool::run() {
  // Linux keeps a niceness per thread; failing to lower it leaves the thread as it was.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNiceness);
  std::unique_lock lock(mu_);
  for (;;) {
    // Counted in waiting_ from here until it takes a job: startThread counted it first.
    wake_.wait(lock, [this] { return jobReady() || (stopping_ && large_.empty()); });
    --waiting_;
    if (!jobReady()) return;
    const bool large = bounded_.empty();
    auto& queue = large ? large_ : bounded_;
    std::move_only_function<void()> job = std::move(queue.front());
    queue.pop_front();
    if (large) ++large_running_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    ++waiting_;
    if (large) {
      --large_running_;
      wake_.notify_all();
    }
  }
}

WorkPool& WorkPool::Shared() {
  static WorkPool pool(std::max(2U, UsableCores()));
  return pool;
}

}  // namespace platform::sync
