#include "platform/sync/work_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::sync {
namespace {

using namespace std::chrono_literals;

// Returns how many threads the process has now.
size_t threadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// Jobs that hold their thread until the gate opens.
class Gate {
 public:
  std::move_only_function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      ++ran_;
    };
  }
  // Waits, for 10 s at the most, until `n` jobs have started.
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_ >= n; });
  }
  void Open() {
    {
      const std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Ran() {
    const std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int ran_ = 0;
  bool open_ = false;
};

TEST(WorkPoolTest, RunsEveryJobAwayFromTheCallerInOrderBeforeItEnds) {
  std::vector<int> ran;
  std::thread::id where;
  {
    WorkPool pool(1);
    for (int i = 0; i < 100; ++i) {
      pool.Submit([&ran, &where, i] {
        where = std::this_thread::get_id();
        ran.push_back(i);
      });
    }
  }
  ASSERT_EQ(ran.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(WorkPoolTest, LargeJobsLeaveAThreadForBoundedOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> large_started{0};
  std::atomic<bool> bounded_ran{false};
  {
    WorkPool pool(2);
    for (int i = 0; i < 3; ++i) {
      pool.Submit(
          [&] {
            ++large_started;
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
          },
          WorkPool::Size::kLarge);
    }
    pool.Submit([&] { bounded_ran = true; });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!bounded_ran && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(bounded_ran) << "a bounded job waited behind the large ones";
    EXPECT_EQ(large_started, 1) << "large jobs took every thread";
    {
      const std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(large_started, 3) << "the pool ran every large job before it ended";
}

TEST(WorkPoolTest, StartsAThreadOnlyWhenNoStartedOneIsFree) {
  const size_t before = threadCount();
  { const WorkPool unused(4); }
  Gate gate;
  {
    WorkPool pool(3);
    EXPECT_EQ(threadCount(), before) << "the pool started a thread before its first job";
    for (int i = 1; i <= 3; ++i) {
      pool.Submit(gate.Job());
      ASSERT_TRUE(gate.WaitStarted(i)) << "job " << i << " did not start";
      EXPECT_EQ(threadCount(), before + static_cast<size_t>(i));
    }
    // Every thread is held: the fourth job waits, and the pool does not grow past three.
    pool.Submit(gate.Job());
    EXPECT_EQ(threadCount(), before + 3);
    gate.Open();
  }
  EXPECT_EQ(gate.Ran(), 4);
  EXPECT_EQ(threadCount(), before);
}

TEST(WorkPoolTest, ThreadsBlockEverySignalAndRunNicerWhoeverStartsThem) {
  struct Seen {
    sigset_t mask;
    int nice;
  };
  Seen seen{};
  const int caller_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  {
    WorkPool pool(2);
    // The first job, and so the first thread, comes from a thread that blocks nothing.
    std::thread submitter([&] {
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      pool.Submit([&seen] {
        pthread_sigmask(SIG_BLOCK, nullptr, &seen.mask);
        seen.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
      });
    });
    submitter.join();
  }
  for (const int sig : {SIGINT, SIGPIPE, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sigismember(&seen.mask, sig), 1);
  }
  EXPECT_EQ(seen.nice, std::min(caller_nice + 10, 19));
}

}  // namespace
}  // namespace platform::sync
