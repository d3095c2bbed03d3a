/*
 * Drives a running HTTP server over loopback sockets and checks its life from start to shutdown:
 * idle, busy and new connections, the growth of its event loops, failed binds and failed accepts.
 * The server runs on threads of its own while the test's thread plays the client, so promises,
 * state logs and bounded polling keep the two in step. Some tests look at the whole process,
 * through its thread count, descriptor limit or stderr, and rely on nothing else changing these
 * meanwhile.
 */
#include "platform/http_server/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "platform/http_server/listen.h"
#include "support/test_server.h"

namespace platform::http_server {
namespace {

using testing_support::RawClient;
using testing_support::StateLog;
using testing_support::TestServer;

// HTTP/1.1 without a Connection field asks for the connection to be kept open, which the idle
// client below depends on.
std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

bool refused(uint16_t port) {
  RawClient probe(port);
  return !probe.Connected();
}

TEST(HttpServerTest, GracefulShutdown) {
  // The handler fulfils `entered` once it holds the slow request, then blocks until `release` is
  // set. A second "/slow" request would throw, as a promise can be set only once.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server([&](http::ResponseWriter& w, const http::Request& req) {
    if (req.url.path == "/slow") {
      entered.set_value();
      released.wait();
    }
    (void)w.Write("done");
  });
  const uint16_t port = server.Port();

  // A whole exchange comes first so that this connection is idle, not new; a new one is given more
  // time at shutdown.
  RawClient idle(port);
  ASSERT_TRUE(idle.Send(get("/")));
  ASSERT_TRUE(idle.Read().has_value());
  RawClient busy(port);
  ASSERT_TRUE(busy.Send(get("/slow")));
  // Shutdown must not start before the handler has the request, or the connection might not count
  // as busy.
  entered.get_future().wait();

  std::promise<Status> shut;
  // Shutdown blocks until the busy connection is done, so it needs a thread of its own while the
  // test goes on checking.
  std::thread stopper([&] { shut.set_value(server.Shutdown()); });

  EXPECT_TRUE(idle.ClosedWithin(2000)) << "an idle connection is closed without a reply";
  bool gone = false;
  // Up to 200 probes 10 ms apart give the listener about 2 s to close; the assignment in the
  // condition ends the loop at the first refusal.
  for (int i = 0; i < 200 && !(gone = refused(port)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the listener closes at once";
  auto result = shut.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the shutdown waits for the busy connection";

  // Only now can the handler finish. Its reply still arrives whole, but announces that the
  // connection closes.
  release.set_value();
  const auto reply = busy.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->Field("Connection"), "close");
  EXPECT_TRUE(busy.PeerClosed());

  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  stopper.join();
  ASSERT_TRUE(server.Result().has_value());
  EXPECT_TRUE(IsServerClosed(*server.Result()));
  EXPECT_EQ(server.Result()->Message(), "http: Server closed");
}

size_t threadCount() {
  // Linux lists one directory here for each thread of the process, and the iterator leaves out "."
  // and "..".
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(HttpServerTest, EventLoopsStartAsConnectionsArrive) {
  // Counted before the server exists, so that the differences below are the server's threads
  // alone.
  const size_t before = threadCount();
  TestServer server([](http::ResponseWriter& w, const http::Request&) { (void)w.Write("ok"); }, {},
                    "127.0.0.1:0", 3);
  // The thread that serves (and accepts) and the first loop.
  EXPECT_EQ(threadCount(), before + 2);
  // Keeps the earlier connections open while later ones arrive.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Send(get("/")));
    const auto reply = clients.back()->Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "ok");
    // Each connection has the next loop started behind it, up to three.
    const size_t want = before + 2 + std::min<size_t>(i, 2);
    // The first client brings the count to before + 3, and the second to before + 4, which is the
    // accepting thread and three loops. The third and fourth must leave it there. New threads get
    // up to 500 * 10 ms = 5 s to appear.
    for (int wait = 0; wait < 500 && threadCount() < want; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(threadCount(), want);
  }
}

TEST(HttpServerTest, ListenAndServeAfterShutdownReturnsAtOnce) {
  Server server(
      Server::Options{.addr = "127.0.0.1:0", .handler = nullptr, .conn_state = {}, .threads = 1});
  EXPECT_TRUE(server.Shutdown().has_value());
  const Error err = server.ListenAndServe();
  EXPECT_TRUE(IsServerClosed(err));
  // Port 0 shows that nothing was bound.
  EXPECT_EQ(server.BoundPort(), 0);
  // An error with the same text does not count as the server's closing, so the message alone is
  // not what identifies it.
  EXPECT_FALSE(IsServerClosed(Error("http: Server closed")));
}

TEST(HttpServerTest, BindFailureIsTheResult) {
  // Holds the port for the whole test, so the server's bind to the same address fails.
  const auto taken = Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  const std::string addr = LocalAddrText(taken->Get());
  Server server(Server::Options{.addr = addr, .handler = nullptr, .conn_state = {}, .threads = 1});
  const Error err = server.ListenAndServe();
  EXPECT_FALSE(IsServerClosed(err));
  EXPECT_EQ(err.Message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_TRUE(server.Shutdown().has_value());
}

TEST(HttpServerTest, ShutdownGivesANewConnectionFiveSeconds) {
  StateLog states;
  TestServer server([](http::ResponseWriter& w, const http::Request&) { (void)w.Write("ok"); },
                    states.Hook());
  // One client sends nothing and the other only a request line, so neither has a complete head
  // when the shutdown starts.
  RawClient silent(server.Port());
  RawClient slow(server.Port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
  // Connections the listener still holds when it closes are lost; these were taken.
  ASSERT_TRUE(states.WaitConns(2));
  // From here on the checks are EXPECT: an ASSERT would return with this thread unjoined, and
  // destroying a joinable std::thread terminates the program.
  std::thread stopper([&] { EXPECT_TRUE(server.Shutdown().has_value()); });

  EXPECT_TRUE(slow.StaysOpen(1000));
  // A head completed in time is still served, on a connection that then closes.
  EXPECT_TRUE(slow.Send("Host: t\r\n\r\n"));
  const auto reply = slow.Read();
  EXPECT_TRUE(reply.has_value() && reply->Field("Connection") == "close");
  // This wait ends at least 1 + 2.5 = 3.5 s into the shutdown, still inside the five seconds. The
  // next check then sees the connection closed.
  EXPECT_TRUE(silent.StaysOpen(2500));
  EXPECT_TRUE(silent.ClosedWithin(5000));
  stopper.join();
}

TEST(HttpServerTest, AcceptErrorsAreRetried) {
  TestServer server([](http::ResponseWriter& w, const http::Request&) { (void)w.Write("ok"); });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(get("/")));
  ASSERT_TRUE(client.Read().has_value());

  ::testing::internal::CaptureStderr();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Opened before the limit drops, since afterwards no descriptor could be had.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // dup returns the lowest free number, and the limit is one above the highest number allowed. If
  // 0 to 11 are in use, it gives 12, and a limit of 12 leaves none free, so accept fails.
  const int lowest_free = dup(0);
  close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake although the server cannot accept, so the connection waits
  // in the listener's queue.
  const int connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Leaves time for at least two failed accepts, with their delays of 5 ms and 10 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Restored before the connect result is checked, so that a failure there does not leave the
  // process without descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(connected, 0);

  const std::string request = get("/");
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_GT(n, 0);
  // A reply on the connection made under the tight limit shows that it was accepted later, not
  // lost.
  EXPECT_TRUE(std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200 OK"));
  const std::string prefix =
      "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.Port()) +
      ": too many open files; retrying in ";
  EXPECT_NE(log.find(prefix + "5ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find(prefix + "10ms\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace platform::http_server
