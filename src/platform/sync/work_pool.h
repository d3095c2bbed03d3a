// A small set of threads for work that would hold an event loop too long: inflating and
// staging large content, building large listings. Large jobs, which may take seconds,
// never hold every thread, so that the others still take the jobs that take milliseconds.
#pragma once

#include <condition_variable>
#include <cstddef>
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

  // Makes a pool of up to `threads` threads (at least one). None is started here: Submit
  // starts one when no started thread is free for the job, so a process that never
  // offloads work never pays for them, and the first job waits for one thread's start
  // rather than for all of them. They run at a lower scheduling priority than the
  // threads that submit, so that bulk work yields the cores to the event loops: a request
  // for a small file is answered at once while the pool is busy. They block every signal,
  // whichever thread starts them, so that a signal for the process goes to a thread that
  // handles it.
  explicit WorkPool(size_t threads);
  // Runs the jobs already queued, then joins the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job` to run on one of the threads. Bounded jobs run in the order of
  // submission, before any large job that waits; large jobs run in their own order, on
  // all threads but one (on the one thread of a pool of one). Safe from any thread. A job
  // must not throw. When the pool has no thread and none can be started, the job runs
  // here, before Submit returns.
  void Submit(std::move_only_function<void()> job, Size size = Size::kBounded);

  // Returns the process-wide pool, of up to one thread per usable core and at least two.
  static WorkPool& Shared();

 private:
  void run();
  // Reports whether a thread may take a job now; mu_ is held.
  bool jobReady() const;
  // Returns how many of the queued jobs threads may take now; mu_ is held.
  size_t readyJobs() const;
  // Starts one more thread; mu_ is held. Returns false when the system refuses.
  bool startThread();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> bounded_;  // guarded by mu_
  std::deque<std::move_only_function<void()>> large_;    // guarded by mu_
  size_t large_running_ = 0;                             // guarded by mu_
  size_t waiting_ = 0;  // threads waiting for a job; guarded by mu_
  size_t most_threads_ = 1;
  size_t most_large_ = 1;             // large jobs that may run at once
  bool stopping_ = false;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_ until stopping_ is set
};

}  // namespace platform::sync
