// A small set of threads for work that would hold an event loop too long: inflating and
// staging large content, building large listings. Neither kind of job can keep the other
// waiting: each kind keeps a thread the other never takes, and among the jobs a free
// thread may take it takes the one that has waited longest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::sync {

class WorkPool {
 public:
  // How long a job may take: kLarge for work that grows without a fixed bound, such as
  // inflating an entry of any size.
  enum class Size { kBounded, kLarge };

  // The jobs that may wait for a thread at once, of both kinds together. A job of the
  // HTTP server holds little while it waits (its connection's place, an archive's
  // descriptor and an entry's records), but behind 4,096 jobs of tens of milliseconds one
  // more would wait a minute or more, and an answer at once serves its client better.
  static constexpr size_t kMostQueued = 4096;

  // Makes a pool of up to `threads` threads (at least one), where up to `most_queued`
  // jobs may wait for a thread. None is started here: Submit starts one when no started
  // thread is free for the job, so a process that never offloads work never pays for
  // them, and the first job waits for one thread's start rather than for all of them.
  // They run at a lower scheduling priority than the threads that submit, so that bulk
  // work yields the cores to the event loops: a request for a small file is answered at
  // once while the pool is busy. They block every signal, whichever thread starts them,
  // so that a signal for the process goes to a thread that handles it.
  explicit WorkPool(size_t threads, size_t most_queued = kMostQueued);
  // Runs the jobs already queued, on every thread whatever their kind, then joins the
  // threads. Jobs whose work nobody waits for any more should end at once when they
  // begin, so that this does not take long.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job` to run on one of the threads, taking it and leaving `job` empty. A free
  // thread takes, of the jobs it may take, the one submitted first. It may take a large
  // job unless large ones run on all threads but one, and a bounded job unless a large
  // job waits and bounded ones run on all threads but one; a pool of one thread takes
  // every job in the order of submission. So neither kind ever waits for the other to
  // run out. Safe from any thread. A job must not throw.
  // Returns false and leaves `job` as it was, for the caller to run or to drop, when the
  // queue holds its most jobs already, or when the pool has no thread and none can be
  // started.
  [[nodiscard]] bool Submit(std::move_only_function<void()>& job, Size size = Size::kBounded);

  // Returns how many started threads wait for a job now; for tests and diagnostics.
  size_t IdleThreads();

  // Returns the process-wide pool, of up to one thread per usable core and at least two.
  static WorkPool& Shared();

 private:
  struct Queued {
    std::move_only_function<void()> job;
    uint64_t order;  // when it was submitted, counting from 0
  };

  void run();
  // Each of these holds mu_. Reports whether a thread may take the first queued job of
  // its kind now.
  bool mayTakeLarge() const;
  bool mayTakeBounded() const;
  // Returns how many of the queued jobs threads may take now, at least.
  size_t readyJobs() const;
  // Starts one more thread. Returns false when the system refuses.
  bool startThread();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Queued> bounded_;  // guarded by mu_
  std::deque<Queued> large_;    // guarded by mu_
  uint64_t submitted_ = 0;      // guarded by mu_
  size_t bounded_running_ = 0;  // guarded by mu_
  size_t large_running_ = 0;    // guarded by mu_
  size_t waiting_ = 0;          // threads waiting for a job; guarded by mu_
  size_t most_threads_ = 1;
  size_t most_of_a_kind_ = 1;  // jobs of one kind that may run while the other waits
  size_t most_queued_ = kMostQueued;
  bool stopping_ = false;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_ until stopping_ is set
};

}  // namespace platform::sync
