#include "platform/sync/work_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform::sync {
namespace {

using namespace std::chrono_literals;
using Size = WorkPool::Size;

// Returns how many threads the process has now.
size_t threadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// Returns how many threads the process has once it has `want`, or after 10 s. A thread
// that a join has waited for is still listed for a moment after, until the kernel has
// reaped it, which on a loaded machine takes a while.
size_t threadCountOnceAt(size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  size_t n = threadCount();
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    n = threadCount();
  }
  return n;
}

// Waits, for 10 s at the most, until `done` holds.
bool within10s(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Jobs that note their start by name and hold their thread until they are freed.
class Gate {
 public:
  std::move_only_function<void()> Job(std::string name) {
    return [this, name = std::move(name)] {
      std::unique_lock lock(mu_);
      started_.push_back(name);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || freed_.contains(name); });
      ++ran_;
      cv_.notify_all();
    };
  }
  // Waits, for 10 s at the most, until `n` jobs have started.
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
  }
  // Waits, for 10 s at the most, until `n` jobs have ended.
  bool WaitRan(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ran_ >= n; });
  }
  void Free(const std::string& name) {
    {
      const std::lock_guard lock(mu_);
      freed_.insert(name);
    }
    cv_.notify_all();
  }
  void Open() {
    {
      const std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // The names of the jobs that have started, in the order of their starts.
  std::string Started() {
    const std::lock_guard lock(mu_);
    std::string all;
    for (const std::string& name : started_) all.append(all.empty() ? "" : " ").append(name);
    return all;
  }
  int Ran() {
    const std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::set<std::string> freed_;
  int ran_ = 0;
  bool open_ = false;
};

// A pool whose jobs are held by a gate that opens on every way out of a test, before the
// pool waits for them, so that a failed check fails the test instead of hanging it.
struct GatedPool {
  explicit GatedPool(size_t threads, size_t most_queued = WorkPool::kMostQueued)
      : pool(threads, most_queued) {}
  ~GatedPool() { gate.Open(); }
  GatedPool(const GatedPool&) = delete;
  GatedPool& operator=(const GatedPool&) = delete;

  // Submits a held job named `name`; a name that begins with "L" makes a large job.
  bool Submit(const std::string& name) {
    std::move_only_function<void()> job = gate.Job(name);
    return pool.Submit(job, name.starts_with('L') ? Size::kLarge : Size::kBounded);
  }

  Gate gate;  // destroyed after the pool
  WorkPool pool;
};

TEST(WorkPoolTest, RunsEveryJobAwayFromTheCallerInOrderBeforeItEnds) {
  std::vector<int> ran;
  std::thread::id where;
  {
    WorkPool pool(1);
    for (int i = 0; i < 100; ++i) {
      std::move_only_function<void()> job = [&ran, &where, i] {
        where = std::this_thread::get_id();
        ran.push_back(i);
      };
      ASSERT_TRUE(pool.Submit(job, i % 3 == 0 ? Size::kLarge : Size::kBounded));
      EXPECT_FALSE(job) << "the pool left the job it took";
    }
  }
  ASSERT_EQ(ran.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  EXPECT_NE(where, std::this_thread::get_id());
}

// Which job a thread takes as it comes free. Jobs named B are bounded, L large; the
// `running` ones are submitted one by one, each started before the next, then the
// `queued` ones; then each of `steps` frees the job it names (none for "-") and awaits
// the next start, which only the one thread so freed can make.
struct FairCase {
  const char* what;
  size_t threads;
  std::vector<std::string> running;
  std::vector<std::string> queued;
  std::vector<std::string> steps;
  const char* want;  // every start, in order
};

const FairCase kFairCases[] = {
    {"one thread takes both kinds in the order of submission",
     1,
     {"B0"},
     {"L1", "B2", "B3", "L4", "B5"},
     {"B0", "L1", "B2", "B3", "L4"},
     "B0 L1 B2 B3 L4 B5"},
    {"a waiting large job is taken before bounded ones that came after it",
     3,
     {"B0", "B1", "L2"},
     {"L3", "B4", "L5", "B6"},
     {"L2", "B0", "B1", "L3"},
     "B0 B1 L2 L3 B4 L5 B6"},
    {"bounded jobs keep a thread for a waiting large job, older bounded ones too",
     2,
     {"B0", "B1"},
     {"B2", "B3", "L4", "B5"},
     {"B0", "B1", "L4", "B2"},
     "B0 B1 L4 B2 B3 B5"},
    {"large jobs keep a thread for bounded ones",
     3,
     {"L0", "L1"},
     {"L2", "L3", "B4", "B5"},
     {"-", "B4", "L0", "L1"},
     "L0 L1 B4 B5 L2 L3"},
};

TEST(WorkPoolTest, AFreeThreadTakesTheOldestJobItMayTake) {
  for (const FairCase& c : kFairCases) {
    SCOPED_TRACE(c.what);
    GatedPool p(c.threads);
    size_t started = 0;
    for (const std::string& name : c.running) {
      ASSERT_TRUE(p.Submit(name));
      ASSERT_TRUE(p.gate.WaitStarted(++started)) << p.gate.Started();
    }
    for (const std::string& name : c.queued) ASSERT_TRUE(p.Submit(name));
    for (const std::string& name : c.steps) {
      if (name != "-") p.gate.Free(name);
      ASSERT_TRUE(p.gate.WaitStarted(++started)) << "after " << name << ": " << p.gate.Started();
    }
    EXPECT_EQ(p.gate.Started(), c.want);
  }
}

TEST(WorkPoolTest, AFullQueueRefusesAJobAndLeavesItToTheCaller) {
  GatedPool p(1, 2);
  ASSERT_TRUE(p.Submit("B0"));
  ASSERT_TRUE(p.gate.WaitStarted(1));
  ASSERT_TRUE(p.Submit("B1"));
  ASSERT_TRUE(p.Submit("L2"));
  bool ran = false;
  std::move_only_function<void()> refused = [&ran] { ran = true; };
  for (const Size size : {Size::kBounded, Size::kLarge}) {
    EXPECT_FALSE(p.pool.Submit(refused, size));
    ASSERT_TRUE(refused) << "a refused job is the caller's";
  }
  // A place comes free once a queued job is taken.
  p.gate.Free("B0");
  ASSERT_TRUE(p.gate.WaitStarted(2));
  EXPECT_TRUE(p.pool.Submit(refused));
  p.gate.Open();
  ASSERT_TRUE(within10s([&] { return p.gate.Ran() == 3 && p.pool.IdleThreads() == 1; }));
  EXPECT_TRUE(ran);
}

TEST(WorkPoolTest, StartsAThreadOnlyWhenNoStartedOneIsFree) {
  const size_t before = threadCount();
  { const WorkPool unused(4); }
  {
    GatedPool p(3);
    EXPECT_EQ(threadCount(), before) << "the pool started a thread before its first job";
    for (size_t i = 1; i <= 2; ++i) {
      ASSERT_TRUE(p.Submit("B" + std::to_string(i)));
      ASSERT_TRUE(p.gate.WaitStarted(i)) << "job " << i << " did not start";
      EXPECT_EQ(threadCount(), before + i);
    }
    // A thread whose job has ended takes the next one.
    p.gate.Free("B1");
    ASSERT_TRUE(within10s([&] { return p.pool.IdleThreads() == 1; }));
    ASSERT_TRUE(p.Submit("B3"));
    ASSERT_TRUE(p.gate.WaitStarted(3));
    EXPECT_EQ(threadCount(), before + 2) << "a thread started while one was free";
    ASSERT_TRUE(p.Submit("B4"));
    ASSERT_TRUE(p.gate.WaitStarted(4));
    EXPECT_EQ(threadCount(), before + 3);
    // Every thread is held: the fifth job waits, and the pool does not grow past three.
    ASSERT_TRUE(p.Submit("B5"));
    EXPECT_EQ(threadCount(), before + 3);
    EXPECT_EQ(p.pool.IdleThreads(), 0U);
    p.gate.Open();
    EXPECT_TRUE(p.gate.WaitRan(5));
  }
  EXPECT_EQ(threadCountOnceAt(before), before);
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
      std::move_only_function<void()> job = [&seen] {
        pthread_sigmask(SIG_BLOCK, nullptr, &seen.mask);
        seen.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
      };
      EXPECT_TRUE(pool.Submit(job));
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
