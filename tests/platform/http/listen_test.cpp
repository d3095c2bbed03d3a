/*
 * Checks how a listen address becomes a bound socket and how socket addresses are printed.
 * LookupPort turns a number or service name into a port, reading a services file whose path is
 * passed in. Listen takes the same path along with the address, so the fixture can write a
 * temporary file and the results do not depend on the machine's own list. The socket tests bind
 * port 0 and ask the kernel which port it chose, which avoids clashes with ports in use.
 */
#include "platform/http/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform::http {
namespace {

class HttpListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a literal.
    char name[] = "/tmp/services-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    services_ = name;
    const std::string text =
        "# comment line\n"
        "echo\t\t7/tcp\n"
        "echo\t\t7/udp\n"
        "webcache\t8080/tcp\thttp-alt   # the alias is a name too\n"
        "onlyudp\t\t9999/udp\n"
        "broken\n"
        "badport\t\t99999/tcp\n"
        "MiXeD\t\t4242/TCP\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  void TearDown() override { std::remove(services_.c_str()); }

  std::string services_;
};

TEST_F(HttpListenTest, LookupPort) {
  const struct {
    std::string_view in;
    int want;  // -1: "invalid port", -2: "unknown port"
  } cases[] = {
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
      {"echo", 7},
      {"webcache", 8080},
      {"HTTP-ALT", 8080},
      {"mixed", 4242},
      {"onlyudp", -2},
      {"badport", -2},
      {"nosuchservice", -2},
      {"+", -2},
      {"8o", -2},
      {" 80", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Names are matched without regard to case and aliases count. A line for udp alone, or one
    // with a port out of range, does not make its name known. http, HTTPS, submissions and Telnet
    // resolve although the temporary file does not list them.
    const auto port = LookupPort(c.in, services_.c_str());
    if (c.want >= 0) {
      ASSERT_TRUE(port.has_value()) << port.error().Message();
      EXPECT_EQ(*port, c.want);
    } else {
      ASSERT_FALSE(port.has_value());
      // A numeric text that is out of range or has a minus sign is an invalid port, so 65536 and
      // even -0 fail this way. Text that is no number, such as 8o or a lone plus sign, is looked
      // up as a name and ends as an unknown port.
      EXPECT_EQ(port.error().Message(), c.want == -1 ? "invalid port" : "unknown port");
    }
  }
}

TEST_F(HttpListenTest, AddressErrors) {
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
    const auto fd = Listen(c.addr, services_.c_str());
    ASSERT_FALSE(fd.has_value());
    // The message repeats the address as it was given, so a failure can be traced to the setting
    // that caused it.
    EXPECT_EQ(fd.error().Message(), c.want);
  }
}

uint16_t localPort(int fd) {
  // sockaddr_storage has room for either family, and ss_family tells which layout the kernel
  // filled in. The port is stored in network byte order.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST_F(HttpListenTest, EveryAddressIsDualStackAndAPortInUseFails) {
  const auto fd = Listen(":0", services_.c_str());
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  const uint16_t port = localPort(fd->Get());
  ASSERT_NE(port, 0);
  const std::string local = LocalAddrText(fd->Get());
  // Both forms are accepted because a host without IPv6 can only offer the IPv4 wildcard.
  EXPECT_TRUE(local == "[::]:" + std::to_string(port) || local == "0.0.0.0:" + std::to_string(port))
      << local;

  // An IPv4 client reaches the IPv6 socket.
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect succeeds with no accept call, since the kernel completes the handshake for a
  // listening socket.
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  close(client);

  const std::string addr = ":" + std::to_string(port);
  // The first socket is still open here, which is what makes the port taken.
  const auto again = Listen(addr, services_.c_str());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "listen tcp " + addr + ": bind: address already in use");
  // The system's error code can still be tested for after the address and the failing call have
  // been put into the message.
  EXPECT_TRUE(Is(again.error(), std::errc::address_in_use));
}

TEST_F(HttpListenTest, SpecificHost) {
  const auto fd = Listen("127.0.0.1:+0", services_.c_str());
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  EXPECT_EQ(LocalAddrText(fd->Get()), "127.0.0.1:" + std::to_string(localPort(fd->Get())));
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
  out.clear();
  AppendSockaddrText(out, reinterpret_cast<sockaddr*>(&sin6));
  EXPECT_EQ(out, "[::1]:80");

  // An IPv4 address mapped into IPv6 is printed as plain IPv4, without brackets. The port 80
  // remains from the case above.
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &sin6.sin6_addr);
  out.clear();
  AppendSockaddrText(out, reinterpret_cast<sockaddr*>(&sin6));
  EXPECT_EQ(out, "10.0.0.1:80");
}

}  // namespace
}  // namespace platform::http
