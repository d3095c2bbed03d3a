/*
 * Turns listen addresses into sockets and checks the result: which port a text stands for, which
 * error a malformed address gives, and how the bound socket behaves towards clients. Both port
 * tables run through one checker that compares either the number or the error text. The socket
 * tests bind port 0 and ask the kernel which port it chose, so they need no fixed free port. The
 * last test needs no listener and formats hand-built socket addresses.
 */
#include "platform/http_server/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <string>

namespace platform::http_server {
namespace {

struct PortCase {
  std::string_view in;
  int want;  // -1: "invalid port", -2: "unknown port"
};

// A failed ASSERT returns from this helper only, so it skips the rest of the table, while the
// calling test goes on.
void expectPorts(std::span<const PortCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto port = LookupPort(c.in);
    if (c.want >= 0) {
      ASSERT_TRUE(port.has_value()) << port.error().Message();
      EXPECT_EQ(*port, c.want);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error().Message(), c.want == -1 ? "invalid port" : "unknown port");
    }
  }
}

TEST(HttpListenTest, LookupPort) {
  // 65535 is the largest 16-bit port, so 65536 is invalid, and a minus sign is refused even for
  // zero. Text that is not wholly a number, such as "8o", " 80" or a bare "+", is taken as a
  // service name and so ends as unknown. The view of six bytes keeps its NUL and the x, so a
  // lookup that stopped at the NUL would wrongly find http and give 80.
  const PortCase cases[] = {
      {"", 0},
      {"0", 0},
      {"8100", 8100},
      {"+80", 80},
      {"00080", 80},
      {"65535", 65535},
      {"65536", -1},
      {"99999", -1},
      {"123456789012345678901234567890", -1},
      {"-1", -1},
      {"-0", -1},
      {"-000", -1},
      {"+0", 0},
      {"http", 80},
      {"HTTPS", 443},
      {"submissions", 465},
      {"Telnet", 23},
      {"nosuchservice", -2},
      {std::string_view("http\0x", 6), -2},
      {"+", -2},
      {"8o", -2},
      {" 80", -2},
  };
  expectPorts(cases);
}

// Names beyond the built-in table come from the system's services database; these
// entries have stood in it for decades.
TEST(HttpListenTest, LookupPortInSystemServices) {
  if (::access("/etc/services", R_OK) != 0) GTEST_SKIP() << "no /etc/services";
  const PortCase cases[] = {
      {"echo", 7},
      {"webcache", 8080},  // an alias of http-alt
      {"HTTP-ALT", 8080},
      {"tftp", -2},  // UDP only
  };
  expectPorts(cases);
}

TEST(HttpListenTest, AddressErrors) {
  // The message repeats the address exactly as given, then names the reason. A bare "8100" counts
  // as a host without a port, not as a port.
  const struct {
    std::string_view addr, want;
  } cases[] = {
      {":99999", "listen tcp :99999: invalid port"},
      {":nosuchservice", "listen tcp :nosuchservice: unknown port"},
      {":127.0.0.1:8100", "listen tcp :127.0.0.1:8100: too many colons in address"},
      {"8100", "listen tcp 8100: missing port in address"},
      {"[::1:80", "listen tcp [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto fd = Listen(c.addr);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().Message(), c.want);
  }
}

uint16_t localPort(int fd) {
  // The storage fits either family, and the family the kernel writes decides which struct holds
  // the port. Since it starts zeroed, a failed getsockname gives port 0.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(HttpListenTest, EveryAddressIsDualStackAndAPortInUseFails) {
  const auto fd = Listen(":0");
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  const uint16_t port = localPort(fd->Get());
  ASSERT_NE(port, 0);
  const std::string local = LocalAddrText(fd->Get());
  EXPECT_TRUE(local == "[::]:" + std::to_string(port) || local == "0.0.0.0:" + std::to_string(port))
      << local;

  // An IPv4 client reaches the IPv6 socket.
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No accept is needed, as the kernel completes the handshake for a listening socket.
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  close(client);

  // The first listener is still open here, so a second bind to its port has to fail. Both the text
  // and the error code are checked.
  const std::string addr = ":" + std::to_string(port);
  const auto again = Listen(addr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_TRUE(Is(again.error(), std::errc::address_in_use));
}

TEST(HttpListenTest, SpecificHost) {
  // "+0" parses as 0, so the kernel picks the port, and the text must show that port rather than
  // the one asked for.
  const auto fd = Listen("127.0.0.1:+0");
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  EXPECT_EQ(LocalAddrText(fd->Get()), "127.0.0.1:" + std::to_string(localPort(fd->Get())));
}

// The tuning is set on the listener, once; what counts is that each accepted connection
// carries it, on the IPv4 socket and on the dual-stack one.
TEST(HttpListenTest, AcceptedConnectionsInheritTheTuning) {
  for (const char* addr : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(addr);
    const auto fd = Listen(addr);
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    const fs::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(localPort(fd->Get()));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    // Waiting at most 5 s for the connection bounds the test; poll returns 1 when the listener is
    // ready and 0 on a timeout.
    pollfd ready{fd->Get(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    const fs::UniqueFd conn(accept4(fd->Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.Valid());
    // EXPECT is used because ASSERT cannot stand in a lambda that returns a value. The initial -1
    // matches none of the keepalive numbers below.
    auto option = [&conn](int level, int name) {
      int value = -1;
      socklen_t size = sizeof value;
      EXPECT_EQ(getsockopt(conn.Get(), level, name, &value, &size), 0);
      return value;
    };
    EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
    // A silent peer is probed after 15 s of quiet and then every 15 s. With 9 probes unanswered it
    // is dropped after about 15 + 9 * 15 = 150 s.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 9);
  }
}

TEST(HttpSockaddrTextTest, Forms) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(5678);
  inet_pton(AF_INET, "1.2.3.4", &sin.sin_addr);
  std::string out;
  AppendSockaddrText(out, reinterpret_cast<sockaddr*>(&sin));
  EXPECT_EQ(out, "1.2.3.4:5678");

  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(80);
  inet_pton(AF_INET6, "::1", &sin6.sin6_addr);
  // The text is appended, so the buffer has to be emptied before each new form.
  out.clear();
  AppendSockaddrText(out, reinterpret_cast<sockaddr*>(&sin6));
  EXPECT_EQ(out, "[::1]:80");

  // An IPv4 client of a dual-stack socket appears as a mapped IPv6 address. It must print as plain
  // IPv4, without brackets.
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &sin6.sin6_addr);
  out.clear();
  AppendSockaddrText(out, reinterpret_cast<sockaddr*>(&sin6));
  EXPECT_EQ(out, "10.0.0.1:80");
}

}  // namespace
}  // namespace platform::http_server
