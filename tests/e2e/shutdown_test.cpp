// Graceful shutdown through the real binary: busy connections finish, idle ones close at
// once, silent ones close after the grace period, and later interrupts change nothing.
#include <algorithm>
#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kRequest = "GET /page.html HTTP/1.1\r\nHost: e2e\r\n\r\n";

class ShutdownTest : public ServerTest {
 protected:
  void SetUp() override { WriteFile(WorkDir() / "site" / "page.html", "<p>page</p>\n"); }

  int countShuttingDown() const {
    const std::vector<std::string> lines = StderrLines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return LogMessage(l) == "Shutting down";
    }));
  }

  // Waits until new connections are refused, which tells that the listener is closed.
  bool refusedWithin(Millis timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (!RawConn(Port()).connected()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(ShutdownTest, InterruptFinishesALargeDownloadThenCloses) {
  constexpr std::size_t kSize = 64u << 20;
  WriteSparseFile(WorkDir() / "site" / "big.bin", static_cast<off_t>(kSize));
  ASSERT_TRUE(Start({"-d", "site"}));

  RawConn conn(Port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send("GET /big.bin HTTP/1.1\r\nHost: e2e\r\n\r\n"));
  ASSERT_TRUE(conn.ReadUntil([](std::string_view d) { return d.find("\r\n\r\n") != d.npos; }));
  const std::size_t head_len = conn.buffer().find("\r\n\r\n") + 4;
  const auto head = ParseResponse(std::string_view(conn.buffer()).substr(0, head_len), true);
  ASSERT_TRUE(head.has_value()) << conn.buffer().substr(0, head_len);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(kSize));
  conn.buffer().erase(0, head_len);

  std::size_t received = 0;
  bool all_zero = true;
  auto take = [&] {
    const std::string& b = conn.buffer();
    all_zero = all_zero && std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; });
    received += b.size();
    conn.buffer().clear();
  };
  // Read the first MiB slowly so that the server is mid-body when the interrupt comes.
  while (received < (1u << 20) && conn.ReadSome(3s)) {
    take();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(received, 1u << 20);
  ASSERT_LT(received, kSize);

  Interrupt();
  EXPECT_TRUE(refusedWithin(2s)) << "the listener stayed open after the interrupt";
  Interrupt();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Running()) << "the process ended with a download still running";

  const auto deadline = Clock::now() + 30s;
  while (received < kSize && Clock::now() < deadline && conn.ReadSome(3s)) take();
  take();
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(all_zero);
  EXPECT_TRUE(conn.WaitClosed(3s)) << "the connection stayed open after the download";
  EXPECT_TRUE(conn.buffer().empty());

  EXPECT_EQ(Wait(5s), 0);
  EXPECT_EQ(countShuttingDown(), 1) << Stderr();
}

TEST_F(ShutdownTest, InterruptClosesIdleKeptConnectionsAtOnce) {
  ASSERT_TRUE(Start({"-d", "site"}));
  RawConn idle(Port());
  ASSERT_TRUE(idle.Send(kRequest));
  const auto r = idle.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<p>page</p>\n");
  ASSERT_FALSE(idle.peer_closed());

  const auto start = Clock::now();
  Interrupt();
  EXPECT_TRUE(idle.WaitClosed(2s)) << "the idle connection was not closed";
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(idle.buffer(), "") << "an idle connection is closed without a reply";
  EXPECT_TRUE(refusedWithin(1s));
  EXPECT_EQ(Wait(10s), 0);
  EXPECT_EQ(countShuttingDown(), 1) << Stderr();
}

TEST_F(ShutdownTest, SilentConnectionsAreClosedAfterTheGracePeriod) {
  ASSERT_TRUE(Start({"-d", "site"}));
  RawConn silent(Port());
  RawConn partial(Port());
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(partial.Send("GET /page.html HTTP/1.1\r\n"));
  // Let the server accept both before the shutdown begins.
  std::this_thread::sleep_for(200ms);

  const auto start = Clock::now();
  Interrupt();
  // The close comes on the first poll after 5 whole seconds; the slack beyond that is for
  // a loaded machine (sanitizer builds, parallel tests).
  EXPECT_TRUE(silent.WaitClosed(12s)) << "a silent connection held the shutdown";
  EXPECT_TRUE(partial.WaitClosed(2s)) << "a half-sent request held the shutdown";
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 4s) << "closed before the grace period";
  EXPECT_LE(elapsed, 12s);
  EXPECT_EQ(silent.buffer(), "");
  EXPECT_EQ(partial.buffer(), "");
  EXPECT_EQ(Wait(10s), 0);
  EXPECT_EQ(countShuttingDown(), 1) << Stderr();
}

}  // namespace
}  // namespace e2e
