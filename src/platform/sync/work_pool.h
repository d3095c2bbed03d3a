// A small, fixed set of threads for work that would hold an event loop too long:
// inflating and staging large content, building large listings.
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
  // Starts `threads` threads (at least one). They run at a lower scheduling priority than
  // the threads that start them, so that bulk work yields the cores to the event loops:
  // a request for a small file is answered at once while the pool is busy.
  explicit WorkPool(size_t threads);
  // Runs the jobs already queued, then joins the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job` to run on one of the threads, in the order of submission. Safe from any
  // thread. A job must not throw.
  void Submit(std::move_only_function<void()> job);

  // Returns the process-wide pool, with one thread per core and at least two, started on
  // first use; signals blocked in the calling thread stay blocked in its threads.
  static WorkPool& Shared();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace platform::sync
