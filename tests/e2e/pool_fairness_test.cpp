// Clients that try to keep the work pool from others: many clients looping small entries
// beside one that wants a large entry, clients that ask for a huge entry and leave after
// one more byte, and a client that pipelines its next request while its entry is read.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_tools.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// pool.zip: a small page, a text entry of 12 MiB (a bounded job), and 200 MiB and 1 GiB
// of zeros (large jobs of about 200 KB and 1 MB of data).
constexpr std::string_view kPoolProgram = R"py(
text12 = b''.join(b'line %07d of a long page\n' % i for i in range((12 << 20) // 25 + 1))[:12 << 20]
write('pool.zip', [deflated('small.html', b'<p>a small page</p>\n'),
                   deflated('medium.txt', text12), deflated_zeros('huge.bin', 200),
                   deflated_zeros('zeros.bin', 1024)])
)py";

class PoolFairnessTest : public ServerTest {
 protected:
  // Two CPUs make a pool of two threads: one that either kind may take and one that it
  // keeps for the other, the pool where one kind could most easily starve the other.
  PoolFairnessTest() { LimitCpus(2); }

  static void SetUpTestSuite() {
    archives_ = new TempTree();
    MakeArchives(std::string(kZipWriterPython) + std::string(kPoolProgram), archives_->root());
  }
  static void TearDownTestSuite() {
    delete archives_;
    archives_ = nullptr;
  }

  // Starts the server on the last two CPUs that this test may use. The other tests that
  // limit their servers to two CPUs take the first two; beside them, the 32 clients below
  // would measure how those tests load the CPUs rather than the pool.
  void SetUp() override {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    cpu_set_t last_two;
    CPU_ZERO(&last_two);
    int kept = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && kept < 2; --cpu) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &last_two);
        ++kept;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof last_two, &last_two), 0);
    const bool started = Start({"-d", (fs::path(archives_->root()) / "pool.zip").string()});
    ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
    ASSERT_TRUE(started);
  }

  // Asks for the head of the 200 MiB entry on a connection of its own and returns how
  // long the answer took, or nothing when it did not come as it should within 10 s. It
  // takes about 0.5 s on a quiet machine; the bound leaves room for a machine busy with
  // other tests.
  std::optional<Millis> timeHugeHead() {
    const auto start = Clock::now();
    RawConn conn(Port());
    if (!conn.Send("HEAD /huge.bin HTTP/1.1\r\nHost: e2e\r\nConnection: close\r\n\r\n")) {
      return std::nullopt;
    }
    const std::optional<RawResponse> r = conn.ReadResponse(true, 10s);
    if (!r || r->status != 200) return std::nullopt;
    return std::chrono::duration_cast<Millis>(Clock::now() - start);
  }

  // Opens `n` connections that each ask for the head of 1 GiB, which takes seconds of
  // CPU to check, send one more byte a moment later, and close.
  void leaveAfterOneMoreByte(int n) {
    std::vector<std::unique_ptr<RawConn>> leaving;
    for (int i = 0; i < n; ++i) {
      leaving.push_back(std::make_unique<RawConn>(Port()));
      ASSERT_TRUE(leaving.back()->Send("HEAD /zeros.bin HTTP/1.1\r\nHost: e2e\r\n\r\n"));
    }
    std::this_thread::sleep_for(100ms);
    for (auto& conn : leaving) ASSERT_TRUE(conn->Send("G"));
  }

  static TempTree* archives_;
};

TempTree* PoolFairnessTest::archives_ = nullptr;

TEST_F(PoolFairnessTest, ALargeEntryIsAnsweredBesideClientsThatLoopBoundedOnes) {
  constexpr int kLoopers = 32;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  // A client that asks for a bounded entry again and again until done.
  const auto loop = [&] {
    RawConn conn(Port());
    while (!done) {
      const std::optional<RawResponse> r =
          conn.Send("HEAD /medium.txt HTTP/1.1\r\nHost: e2e\r\n\r\n") ? conn.ReadResponse(true, 20s)
                                                                      : std::nullopt;
      if (!r || r->status != 200) {
        ++failed;
        return;
      }
      ++answered;
    }
  };
  std::vector<std::thread> loopers;
  for (int i = 0; i < kLoopers; ++i) loopers.emplace_back(loop);
  // Every looper has its job queued or running before the large one comes.
  const auto deadline = Clock::now() + 20s;
  while (answered < kLoopers && failed == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const std::optional<Millis> took = timeHugeHead();
  const int answered_meanwhile = answered;
  done = true;
  for (std::thread& t : loopers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GE(answered_meanwhile, kLoopers);
  // Behind the bounded jobs it would never come.
  ASSERT_TRUE(took.has_value()) << "the large entry got no answer";
  RecordProperty("huge_head_ms", std::to_string(took->count()));
}

TEST_F(PoolFairnessTest, ClientsThatLeaveAfterOneMoreByteTakeTheirWorkWithThem) {
  leaveAfterOneMoreByte(20);
  const long cpu_before = cpuMillis(Pid());
  const auto start = Clock::now();
  const std::optional<Millis> took = timeHugeHead();
  ASSERT_TRUE(took.has_value()) << "the large entry got no answer";
  std::this_thread::sleep_until(start + 4s);
  const long cpu = cpuMillis(Pid()) - cpu_before;
  // About 0.7 s: checking the 200 MiB entry, and the first 1 GiB until its stop was seen.
  // The jobs of the clients that have gone, run to their ends, would take over 2 s each.
  EXPECT_LT(cpu, 1500) << "the server went on for clients that have gone";
  RecordProperty("huge_head_ms", std::to_string(took->count()));
  RecordProperty("cpu_ms_over_4s", std::to_string(cpu));

  // Nothing is left to wait for: the shutdown ends as soon as it begins.
  Interrupt();
  EXPECT_EQ(Wait(5s), 0);
}

TEST_F(PoolFairnessTest, AnInterruptDoesNotWaitForTheWorkOfClientsThatHaveLeft) {
  leaveAfterOneMoreByte(20);
  const auto interrupted = Clock::now();
  Interrupt();
  // Within the grace that the shutdown gives a connection that has sent nothing; the
  // twenty checks of 1 GiB, one after another, would take many times that.
  EXPECT_EQ(Wait(5s), 0);
  RecordProperty(
      "exit_ms",
      std::to_string(std::chrono::duration_cast<Millis>(Clock::now() - interrupted).count()));
}

TEST_F(PoolFairnessTest, ARequestPipelinedWhileAnEntryIsReadGetsItsAnswerAfterIt) {
  RawConn conn(Port());
  ASSERT_TRUE(conn.Send("HEAD /huge.bin HTTP/1.1\r\nHost: e2e\r\n\r\n"));
  // The entry is being checked when the next request comes.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(conn.Send("GET /small.html HTTP/1.1\r\nHost: e2e\r\n\r\n"));
  const std::optional<RawResponse> first = conn.ReadResponse(true, 20s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("Content-Type"), "application/octet-stream");
  const std::optional<RawResponse> second = conn.ReadResponse(false, 10s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "<p>a small page</p>\n");
}

}  // namespace
}  // namespace e2e
