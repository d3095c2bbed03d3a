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

WorkPool::WorkPool(size_t threads, size_t most_queued) : most_queued_(most_queued) {
  if (threads == 0) threads = 1;
  most_threads_ = threads;
  most_of_a_kind_ = threads > 1 ? threads - 1 : 1;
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

bool WorkPool::Submit(std::move_only_function<void()>& job, Size size) {
  {
    const std::lock_guard lock(mu_);
    if (bounded_.size() + large_.size() >= most_queued_) return false;
    // A job that a job submits while the pool is being destroyed goes to the threads
    // there are.
    if (threads_.empty() && (stopping_ || !startThread())) return false;
    auto& queue = size == Size::kLarge ? large_ : bounded_;
    queue.push_back({std::move(job), submitted_++});
    job = nullptr;
    // A thread that waits takes the job once woken; more ready jobs than waiting threads
    // need one more thread, as long as the pool may grow. When none can be started, the
    // threads there are take the job in turn.
    if (readyJobs() > waiting_ && threads_.size() < most_threads_ && !stopping_) {
      (void)startThread();
    }
  }
  // Any waiting thread may take any job that one of them may take, so one is enough; it
  // wakes the next if more jobs are ready.
  wake_.notify_one();
  return true;
}

size_t WorkPool::IdleThreads() {
  const std::lock_guard lock(mu_);
  return waiting_;
}

bool WorkPool::mayTakeLarge() const {
  return !large_.empty() && (stopping_ || large_running_ < most_of_a_kind_);
}

bool WorkPool::mayTakeBounded() const {
  return !bounded_.empty() && (stopping_ || large_.empty() || bounded_running_ < most_of_a_kind_);
}

size_t WorkPool::readyJobs() const {
  if (stopping_) return bounded_.size() + large_.size();
  const auto room = [this](size_t running) {
    return running < most_of_a_kind_ ? most_of_a_kind_ - running : 0;
  };
  const size_t large = std::min(large_.size(), room(large_running_));
  const size_t bounded =
      large_.empty() ? bounded_.size() : std::min(bounded_.size(), room(bounded_running_));
  return large + bounded;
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
    wake_.wait(lock, [this] {
      return mayTakeLarge() || mayTakeBounded() ||
             (stopping_ && bounded_.empty() && large_.empty());
    });
    const bool take_large = mayTakeLarge();
    const bool take_bounded = mayTakeBounded();
    if (!take_large && !take_bounded) return;
    --waiting_;
    // The one that has waited longer of the two that this thread may take.
    const bool large =
        take_large && (!take_bounded || large_.front().order < bounded_.front().order);
    auto& queue = large ? large_ : bounded_;
    std::move_only_function<void()> job = std::move(queue.front().job);
    queue.pop_front();
    ++(large ? large_running_ : bounded_running_);
    // Passes the wake-up on while there is more for the threads that wait.
    if (waiting_ > 0 && (mayTakeLarge() || mayTakeBounded())) wake_.notify_one();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --(large ? large_running_ : bounded_running_);
    // What the job's end lets a thread take, this one takes first.
    ++waiting_;
  }
}

WorkPool& WorkPool::Shared() {
  static WorkPool pool(std::max(2U, UsableCores()));
  return pool;
}

}  // namespace platform::sync
