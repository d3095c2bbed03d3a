// Clients that try to make the server hold disk, memory or the work pool through the
// entries of an archive: clients that do not read large entries, clients that leave while
// a huge entry is being read, and an archive whose declared data size is a lie. The
// bounds are checked from outside, in the process's own figures under /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_tools.h"
#include "e2e/scoped_tmpdir.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// load.zip: a small page, text entries of 3, 12 and 20 MiB, and 1 GiB of zeros (about
// 1 MB of data). lie.zip: one small page whose data the archive declares to be 310 MiB
// long, followed by that much of a hole, so that the file does hold that many bytes.
constexpr std::string_view kLoadProgram = R"py(
page = b'<!doctype html><p>a small page</p>\n'
write('load.zip', [deflated('small.html', page), deflated('mid.txt', text(3 << 20, 1)),
                   deflated('medium.txt', text(12 << 20, 2)), deflated('big.txt', text(20 << 20, 3)),
                   deflated_zeros('zeros.bin', 1024)])
# The page's data, declared to be 310 MiB long and followed by that much of a hole, so that
# the file does hold that many bytes.
name, method, data, usize, crc, csize = deflated('lie.html', page * 4)
write('lie.zip', [(name, method, lambda f: (data(f), f.seek(310 << 20, 1)), usize, crc,
                   310 << 20)])
)py";

class ZipLoadTest : public ServerTest {
 protected:
  // The memory and CPU bounds below were measured on two cores; the caches a server
  // keeps per loop and pool thread grow with the cores it may use.
  ZipLoadTest() { LimitCpus(2); }

  static void SetUpTestSuite() {
    archives_ = new TempTree();
    MakeArchives(std::string(kZipWriterPython) + std::string(kLoadProgram), archives_->root());
  }
  static void TearDownTestSuite() {
    delete archives_;
    archives_ = nullptr;
  }

  static std::string archive(std::string_view name) {
    return (fs::path(archives_->root()) / name).string();
  }

  // Sends `request` with "Connection: close" and parses all that comes until the close.
  std::optional<RawResponse> exchange(std::string_view path, std::string_view method = "GET") {
    RawConn conn(Port());
    if (!conn.connected()) return std::nullopt;
    if (!conn.Send(std::string(method) + " " + std::string(path) +
                   " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")) {
      return std::nullopt;
    }
    if (!conn.WaitClosed(30s)) return std::nullopt;
    return ParseResponse(conn.buffer(), method == "HEAD");
  }

  // Checks that the small page and the 12 MiB entry are still served whole.
  void expectSmallerEntriesServed() {
    for (const std::string_view path : {"/small.html", "/medium.txt"}) {
      SCOPED_TRACE(path);
      const std::optional<RawResponse> r = exchange(path);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body.size(), path == "/small.html" ? 35U : 12U << 20);
    }
  }

  // Checks that `path` is answered 200 with all of its `size` bytes.
  void expectWhole(std::string_view path, size_t size) {
    const std::optional<RawResponse> r = exchange(path);
    ASSERT_TRUE(r.has_value()) << "the body came whole";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), size);
  }

  static TempTree* archives_;
};

TempTree* ZipLoadTest::archives_ = nullptr;

TEST_F(ZipLoadTest, LargeEntriesAreServedWhereverTheyFindRoom) {
  // Without a staging directory, 20 MiB entries beyond the staging memory are inflated
  // again as they are sent.
  const ScopedTmpDir tmp((WorkDir() / "missing").string());
  ASSERT_TRUE(Start({"-d", archive("load.zip")}));
  const long start = rssKiB(Pid());
  std::vector<std::unique_ptr<Stalled>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<Stalled>(Port(), "/big.txt"));
    ASSERT_EQ(stalled.back()->Status(), 200) << "client " << i;
  }
  expectWhole("/big.txt", 20U << 20);
  expectSmallerEntriesServed();
  // Two 16 MiB blocks of staging memory at most, and the state of the streams.
  EXPECT_LT(rssKiB(Pid()) - start, 48 << 10);
}

TEST_F(ZipLoadTest, StagingOnDiskTakesAtMostATenthOfTheFreeSpace) {
  const SmallTmpfs tmpfs(WorkDir() / "tmpfs");
  if (!tmpfs.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const ScopedTmpDir tmp((WorkDir() / "tmpfs").string());
  ASSERT_TRUE(Start({"-d", archive("load.zip")}));
  // 256 MiB free allow one 20 MiB entry on disk; the others go out as they are made.
  std::vector<std::unique_ptr<Stalled>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<Stalled>(Port(), "/big.txt"));
    ASSERT_EQ(stalled.back()->Status(), 200) << "client " << i;
  }
  EXPECT_LE(tmpfs.Used(), 26U << 20);
  EXPECT_GE(tmpfs.Used(), 20U << 20) << "one entry is staged on disk";
  expectWhole("/big.txt", 20U << 20);
  expectSmallerEntriesServed();

  stalled.clear();
  const auto deadline = Clock::now() + 10s;
  while (tmpfs.Used() > (1U << 20) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_LE(tmpfs.Used(), 1U << 20) << "the staged file goes with its client";
}

TEST_F(ZipLoadTest, AHugeEntryIsNoLongerReadOnceItsClientHasGone) {
  MakeDir(WorkDir() / "tmp");
  const ScopedTmpDir tmp((WorkDir() / "tmp").string());
  ASSERT_TRUE(Start({"-d", archive("load.zip")}));
  // Checking 1 GiB takes the server a few seconds of CPU; a client that leaves after a
  // moment takes that work with it, whether it asked for the head or the body.
  for (const std::string_view method : {"HEAD", "GET"}) {
    SCOPED_TRACE(method);
    {
      Stalled client(Port(), "/zeros.bin", method);
      std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(cpuDuring(Pid(), 1s), 300);
  }
  expectSmallerEntriesServed();
}

TEST_F(ZipLoadTest, SmallerEntriesAreAnsweredWhileHugeOnesAreChecked) {
  ASSERT_TRUE(Start({"-d", archive("load.zip")}));
  std::vector<std::unique_ptr<Stalled>> huge;
  for (int i = 0; i < 4; ++i)
    huge.push_back(std::make_unique<Stalled>(Port(), "/zeros.bin", "HEAD"));
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  const std::optional<RawResponse> r = exchange("/medium.txt");
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // About 0.05 s on a quiet machine. Behind the huge entries it would take seconds: each
  // takes over 2 s of CPU, and there are more of them than pool threads. The bound leaves
  // room for a machine busy with other tests.
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<Millis>(took).count() << " ms";
}

TEST_F(ZipLoadTest, JobsWaitingForThePoolHoldNoBuffersOfTheirLookup) {
  ASSERT_TRUE(Start({"-d", archive("load.zip")}));
  const long start = peakKiB(Pid());
  // 400 requests at once for the 3 MiB entry, whose 260 KB of data the lookup reads with
  // its local header: 100 MiB if every job kept them while it waits for a thread.
  std::vector<std::unique_ptr<Stalled>> waiting;
  for (int i = 0; i < 400; ++i)
    waiting.push_back(std::make_unique<Stalled>(Port(), "/mid.txt", "HEAD"));
  for (auto& w : waiting) ASSERT_EQ(w->Status(), 200);
  EXPECT_LT(peakKiB(Pid()) - start, 48 << 10);
}

TEST_F(ZipLoadTest, ADeclaredDataSizeIsNotBelieved) {
  ASSERT_TRUE(Start({"-d", archive("lie.zip")}));
  const long long read_before = readChars(Pid());
  const long cpu_before = cpuMillis(Pid());
  for (int i = 0; i < 10; ++i) {
    const std::optional<RawResponse> r = exchange("/lie.html");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 4U * 35);
  }
  // Each request reads the real stream and at most one bounded piece after it, not the
  // 310 MiB that the archive claims.
  EXPECT_LT(readChars(Pid()) - read_before, 10LL << 20);
  EXPECT_LT(cpuMillis(Pid()) - cpu_before, 500);
}

TEST_F(ZipLoadTest, ClientsThatDoNotReadMidSizeEntriesHoldBoundedMemory) {
  MakeDir(WorkDir() / "tmp");
  const ScopedTmpDir tmp((WorkDir() / "tmp").string());
  ASSERT_TRUE(Start({"-d", archive("load.zip")}));
  const long start = rssKiB(Pid());
  // 60 clients of a 3 MiB entry: 180 MiB if each were held in memory; the staging memory
  // and the scratch memory hold 32 MiB each at most, and the rest waits on disk.
  std::vector<std::unique_ptr<Stalled>> stalled;
  for (int i = 0; i < 60; ++i) {
    stalled.push_back(std::make_unique<Stalled>(Port(), "/mid.txt"));
    ASSERT_EQ(stalled.back()->Status(), 200) << "client " << i;
  }
  EXPECT_LT(rssKiB(Pid()) - start, 100 << 10);
}

}  // namespace
}  // namespace e2e
