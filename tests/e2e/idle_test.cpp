// Idle shutdown through the real binary: -t counts from start-up, stops while a client is
// busy and restarts once every connection is idle or closed.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kActive = "Active state: stopping timer";
constexpr std::string_view kInactive = "Inactive state: restarting timer";

class IdleTest : public ServerTest {
 protected:
  void SetUp() override { WriteFile(WorkDir() / "site" / "page.html", "<p>page</p>\n"); }

  // Starts the binary on a free port without probing it, so that no connection but the
  // test's own ever reaches the tracker.
  void spawnIdle(const std::string& seconds) {
    port_ = FreePort();
    Spawn({"-d", "site", "-p", std::to_string(port_), "-t", seconds});
  }

  // Connects once the server listens; refused attempts never reach it.
  std::unique_ptr<RawConn> connect() {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && Running()) {
      auto conn = std::make_unique<RawConn>(port_);
      if (conn->connected()) return conn;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  // The log's messages from the tracker and the watcher, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string& line : StderrLines()) {
      const std::string_view m = LogMessage(line);
      if (m == kActive || m == kInactive || m == "Shutting down") out.emplace_back(m);
    }
    return out;
  }

  int port_ = 0;
};

TEST_F(IdleTest, NoClientShutsDownAfterThePeriod) {
  const auto start = Clock::now();
  spawnIdle("1");
  EXPECT_EQ(Wait(10s), 0);
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(events(), std::vector<std::string>{"Shutting down"});
}

TEST_F(IdleTest, ThreeRequestsOnAKeptConnectionThatStaysOpenIdle) {
  // Two seconds, so that a loaded machine cannot let the period pass before the client
  // connects or between its requests.
  spawnIdle("2");
  auto conn = connect();
  ASSERT_NE(conn, nullptr) << Stderr();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->Send("GET /page.html HTTP/1.1\r\nHost: e2e\r\n\r\n"));
    const auto resp = conn->ReadResponse();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
  }
  // The open, idle connection does not keep the server alive; the shutdown closes it.
  EXPECT_EQ(Wait(10s), 0);
  EXPECT_TRUE(conn->WaitClosed(1s));
  const std::vector<std::string> want = {
      std::string(kActive), std::string(kInactive), std::string(kActive), std::string(kInactive),
      std::string(kActive), std::string(kInactive), "Shutting down"};
  EXPECT_EQ(events(), want);
}

TEST_F(IdleTest, ASlowDownloadKeepsTheServerAlive) {
  // Far more than the socket buffers hold, so the response cannot finish unread.
  WriteSparseFile(WorkDir() / "site" / "big.bin", 256 << 20);
  spawnIdle("2");
  auto conn = connect();
  ASSERT_NE(conn, nullptr) << Stderr();
  ASSERT_TRUE(conn->Send("GET /big.bin HTTP/1.1\r\nHost: e2e\r\n\r\n"));
  ASSERT_TRUE(conn->ReadSome(3s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(Running()) << "shut down while a download was under way";
  conn.reset();  // the client gives up; the server is idle from here
  EXPECT_EQ(Wait(10s), 0);
  const std::vector<std::string> want = {std::string(kActive), std::string(kInactive),
                                         "Shutting down"};
  EXPECT_EQ(events(), want);
}

}  // namespace
}  // namespace e2e
