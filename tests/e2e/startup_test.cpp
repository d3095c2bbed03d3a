// Start-up through the real binary: the route line, the log format, the listen address
// and the fatal end when the port cannot be bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Gives `t` in local time with zero-padded fields of fixed width, from year down to second, for
// example "2024/03/09 07:05:02". That is 19 characters, and comparing two such strings as text
// orders them as their times, which the log test relies on.
std::string localTimestamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// A system may create IPv6 sockets and still have no ::1 address, so the probe binds as well. The
// port stays 0, which lets the kernel pick one, so a busy port cannot make the answer false.
bool ipv6LoopbackUsable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Listens on a free port on every address, IPv6 and IPv4 alike where the system allows,
// without the address re-use option, so that nobody else can bind that port.
class PortBlocker {
 public:
  // Tries one IPv6 socket first, with IPV6_V6ONLY off so that it claims the port for IPv4 too, and
  // falls back to plain IPv4 when that socket cannot be made, bound or listened on. If both fail,
  // port() returns 0, so the caller must check it.
  PortBlocker() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0) {
      const int off = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_any;
      // Success leaves the descriptor open, because the port is held only as long as the socket
      // lives.
      if (listenOn(reinterpret_cast<sockaddr*>(&addr), sizeof addr)) return;
      ::close(fd_);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!listenOn(reinterpret_cast<sockaddr*>(&addr), sizeof addr)) port_ = 0;
  }
  ~PortBlocker() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;

  int port() const { return port_; }

 private:
  bool listenOn(sockaddr* addr, socklen_t len) {
    if (::bind(fd_, addr, len) != 0 || ::listen(fd_, 4) != 0) return false;
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    // The bind asked for port 0, so the real number comes from getsockname. The family picks the
    // structure to read it from, and ntohs turns it from network into host order.
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
};

class StartupTest : public ServerTest {};

TEST_F(StartupTest, LogsTheRouteServesAndEndsOnInterrupt) {
  WriteFile(WorkDir() / "site" / "hello.txt", "from site\n");
  WriteFile(WorkDir() / "top.txt", "from the working directory\n");
  struct Case {
    std::vector<std::string> args;
    std::string want_route;
    std::string path;
    std::string want_body;
  };
  const Case cases[] = {
      {{"-d", "site"}, R"(Serving "site" as "/")", "/hello.txt", "from site\n"},
      {{}, R"(Serving "." as "/")", "/top.txt", "from the working directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_route);
    // Taken before the start, as `after` is taken after the exit, so that both log lines fall in
    // between. Stamps have whole seconds, so equal values count as in range.
    const std::string before = localTimestamp(std::time(nullptr));
    ASSERT_TRUE(Start(c.args));
    const Response r = Get(c.path);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want_body);

    Interrupt();
    EXPECT_EQ(Wait(5s), 0);
    const std::string after = localTimestamp(std::time(nullptr));
    const std::vector<std::string> lines = StderrLines();
    ASSERT_EQ(lines.size(), 2u) << Stderr();
    EXPECT_EQ(LogMessage(lines[0]), c.want_route);
    EXPECT_EQ(LogMessage(lines[1]), "Shutting down");
    for (const std::string& line : lines) {
      ASSERT_TRUE(HasLogPrefix(line)) << line;
      // The prefix is the local time of the line, so it sorts between the two readings.
      const std::string stamp = line.substr(0, 19);
      EXPECT_LE(before, stamp);
      EXPECT_LE(stamp, after);
    }
  }
}

TEST_F(StartupTest, ListensOnIPv4AndIPv6Loopback) {
  if (!ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback here";
  WriteFile(WorkDir() / "site" / "hello.txt", "hi\n");
  ASSERT_TRUE(Start({"-d", "site"}));
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    const Response r = Get("/hello.txt", {.host = host});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi\n");
  }
}

TEST_F(StartupTest, PortInUseIsFatalAfterTheRouteLine) {
  // Holds the port until the end of the test, past the server's exit.
  const PortBlocker blocker;
  ASSERT_NE(blocker.port(), 0);
  const std::string port = std::to_string(blocker.port());
  Spawn({"-d", "site", "-p", port});
  EXPECT_EQ(Wait(5s), 1);
  const std::vector<std::string> lines = StderrLines();
  ASSERT_EQ(lines.size(), 2u) << Stderr();
  EXPECT_TRUE(HasLogPrefix(lines[0])) << lines[0];
  EXPECT_EQ(LogMessage(lines[0]), R"(Serving "site" as "/")");
  EXPECT_TRUE(HasLogPrefix(lines[1])) << lines[1];
  const std::string_view fatal = LogMessage(lines[1]);
  EXPECT_TRUE(fatal.starts_with("ListenAndServer, ")) << fatal;
  // Looks for pieces only, so the way the address before the port is written stays open.
  for (const std::string& part : {std::string("listen"), std::string("tcp"), ":" + port,
                                  std::string("address already in use")}) {
    EXPECT_NE(fatal.find(part), std::string_view::npos) << "missing '" << part << "' in " << fatal;
  }
}

TEST_F(StartupTest, UnusablePortTextIsFatal) {
  // A number above 65535, a name meant to match no service, and an address where only a port
  // belongs. In each case the route line still comes first, then the fatal line and exit status 1.
  for (const char* port : {"99999", "nosuchservice", "127.0.0.1:8100"}) {
    SCOPED_TRACE(port);
    Spawn({"-d", "site", "-p", port});
    EXPECT_EQ(Wait(5s), 1);
    const std::vector<std::string> lines = StderrLines();
    ASSERT_EQ(lines.size(), 2u) << Stderr();
    EXPECT_EQ(LogMessage(lines[0]), R"(Serving "site" as "/")");
    EXPECT_TRUE(HasLogPrefix(lines[1])) << lines[1];
    EXPECT_TRUE(LogMessage(lines[1]).starts_with("ListenAndServer, ")) << lines[1];
  }
}

}  // namespace
}  // namespace e2e
