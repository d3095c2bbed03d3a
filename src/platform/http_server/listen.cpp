/*
 * Turns a textual listen address into a bound, listening TCP socket and formats socket addresses
 * back into text. Listen splits the address into host and port, resolves the port through
 * LookupPort and the host through resolveHost, then hands the result to listenOn, which makes the
 * system calls. Failures travel up as values, and Listen puts the address in front of the reason
 * while keeping the original error as the cause. The code keeps no state between calls, and a host
 * or service name may block the caller on a system lookup.
 */
#include "platform/http_server/listen.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "platform/text/ascii.h"
#include "platform/text/decimal.h"

namespace platform::http_server {
namespace {

struct Service {
  std::string_view name;
  uint16_t port;
};

// Names must be lower case, since LookupPort folds its input before comparing. This table is
// searched before the system's database, so an entry here wins over a local one of the same name.
constexpr Service kServices[] = {
    {"ftp", 21},    {"ftps", 990},        {"gopher", 70}, {"http", 80},   {"https", 443},
    {"imap2", 143}, {"imap3", 220},       {"imaps", 993}, {"pop3", 110},  {"pop3s", 995},
    {"smtp", 25},   {"submissions", 465}, {"ssh", 22},    {"telnet", 23},
};

// Looks the lower-case `name` up among the TCP services of the system's database
// (/etc/services or whatever the name service switch names). It runs once, at start-up.
std::optional<uint16_t> lookupSystemService(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  std::string buf(1024, '\0');
  // ERANGE means the buffer was too small for the entry, so it doubles from 1024 bytes and the
  // lookup is repeated, up to 1 MiB. Other failures, and a name that is not found, leave `found`
  // null.
  for (;;) {
    const int rc = ::getservbyname_r(name.c_str(), "tcp", &entry, buf.data(), buf.size(), &found);
    if (rc != ERANGE || buf.size() >= (1U << 20)) break;
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// Both views point into the address given to splitHostPort and must not outlive it.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port" without checking that either part is meaningful: ":80" gives an empty host
// and "localhost:" an empty port. An IPv6 host needs brackets, which are removed, so "[::1]:80"
// gives "::1" and "80".
Result<HostPort> splitHostPort(std::string_view addr) {
  HostPort hp;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in address"));
    if (close + 1 == addr.size()) return Fail(Error("missing port in address"));
    // "[::1]80" has no colon after the bracket and so lacks a port, while "[::1]x:80" has one in
    // the wrong place.
    if (addr[close + 1] != ':') {
      return Fail(Error(addr.find(':', close) == std::string_view::npos
                            ? "missing port in address"
                            : "too many colons in address"));
    }
    hp.host = addr.substr(1, close - 1);
    hp.port = addr.substr(close + 2);
    if (hp.port.find_first_of("[]") != std::string_view::npos) {
      return Fail(Error("unexpected ']' in address"));
    }
    return hp;
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error("missing port in address"));
  hp.host = addr.substr(0, colon);
  hp.port = addr.substr(colon + 1);
  // The split was at the last colon, so an unbracketed "::1:80" leaves "::1" as the host and is
  // refused here, as its port would be ambiguous.
  if (hp.host.find(':') != std::string_view::npos) {
    return Fail(Error("too many colons in address"));
  }
  if (hp.host.find_first_of("[]") != std::string_view::npos) {
    return Fail(Error("unexpected '[' in address"));
  }
  return hp;
}

// An address of either family, with the length bind needs. `dual_stack` matters only for IPv6,
// where listenOn uses it to decide whether the socket takes IPv4 connections too.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  bool dual_stack = false;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SocketAddress anyIPv6(uint16_t port) {
  SocketAddress a;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_addr = in6addr_any;
  a.size = sizeof(sockaddr_in6);
  a.dual_stack = true;
  return a;
}

SocketAddress anyIPv4(uint16_t port) {
  SocketAddress a;
  auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  sin->sin_addr.s_addr = htonl(INADDR_ANY);
  a.size = sizeof(sockaddr_in);
  return a;
}

// Tries an IPv4 literal, then an IPv6 literal with an optional zone, and only then a name lookup,
// so that literals never wait for a resolver.
Result<SocketAddress> resolveHost(std::string_view host, uint16_t port) {
  const std::string name(host);
  SocketAddress a;
  sockaddr_in sin{};
  if (inet_pton(AF_INET, name.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    std::memcpy(&a.storage, &sin, sizeof sin);
    a.size = sizeof sin;
    return a;
  }
  std::string literal = name;
  unsigned scope = 0;
  // inet_pton accepts no zone, so "fe80::1%eth0" is cut to "fe80::1" and the interface's index
  // goes into the scope id.
  if (const size_t pct = literal.find('%'); pct != std::string::npos) {
    scope = if_nametoindex(literal.c_str() + pct + 1);
    literal.resize(pct);
  }
  sockaddr_in6 sin6{};
  if (inet_pton(AF_INET6, literal.c_str(), &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_scope_id = scope;
    std::memcpy(&a.storage, &sin6, sizeof sin6);
    a.size = sizeof sin6;
    // "[::]:80" listens for both families, like an empty host; a specific IPv6 address stays IPv6
    // only.
    a.dual_stack = IN6_IS_ADDR_UNSPECIFIED(&sin6.sin6_addr);
    return a;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    if (list != nullptr) freeaddrinfo(list);
    return Fail(Error("lookup " + name + ": no such host"));
  }
  // Only the first result is used. The lookup was given no service, so the port is filled in
  // below, at the place its family keeps it.
  std::memcpy(&a.storage, list->ai_addr, list->ai_addrlen);
  a.size = list->ai_addrlen;
  freeaddrinfo(list);
  if (a.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
  }
  return a;
}

Error callError(std::string_view call, int errnum) {
  const auto code = ErrnoCode(errnum);
  return Error(std::string(call) + ": " + ReasonText(code), code);
}

// Tunes the connections that the listening socket `fd` will accept, which inherit these
// options: no Nagle delay, and keep-alive probes that find a vanished peer after 15 s of
// silence plus 9 probes 15 s apart. Set once here, they cost a connection no system calls.
// They are tuning only: a system that refuses one still serves.
void tuneConnections(int fd) {
  const int on = 1;
  const int idle = 15;
  const int interval = 15;
  const int count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

Result<fs::UniqueFd> listenOn(const SocketAddress& a) {
  fs::UniqueFd fd(::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Fail(callError("socket", errno));
  if (a.family() == AF_INET6) {
    // Set explicitly both ways, because the default is a system setting, and before bind, after
    // which it can't be changed.
    const int v6only = a.dual_stack ? 0 : 1;
    if (::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return Fail(callError("setsockopt", errno));
    }
  }
  const int on = 1;
  // Lets a restarted server bind its port while connections of the previous run linger in
  // TIME_WAIT.
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Fail(callError("setsockopt", errno));
  }
  tuneConnections(fd.Get());
  if (::bind(fd.Get(), a.get(), a.size) != 0) return Fail(callError("bind", errno));
  if (::listen(fd.Get(), SOMAXCONN) != 0) return Fail(callError("listen", errno));
  return fd;
}

}  // namespace

// Accepts a decimal number or a service name in any letter case. An empty service and zero both
// give port 0, for which bind picks a free port.
Result<uint16_t> LookupPort(std::string_view service) {
  if (service.empty()) return uint16_t{0};
  std::string_view digits = service;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    // Only "+" may stand before a number: "-0" is no port either.
    if (negative) return Fail(Error("invalid port"));
    // Leading zeros go first so that the length check counts significant digits: "00080" becomes
    // "80". Five digits can still be too large, as "65536" is, hence the check on the value.
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return uint16_t{0};
    digits.remove_prefix(first);
    unsigned value = 0;
    if (digits.size() > 5 ||
        std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc() ||
        value > 65535) {
      return Fail(Error("invalid port"));
    }
    return static_cast<uint16_t>(value);
  }
  std::string name(service);
  for (char& c : name) c = text::LowerAscii(c);
  for (const Service& s : kServices) {
    if (s.name == name) return s.port;
  }
  // A NUL would cut the name short for the C library.
  if (name.find('\0') == std::string::npos) {
    if (auto port = lookupSystemService(name)) return *port;
  }
  return Fail(Error("unknown port"));
}

Result<fs::UniqueFd> Listen(std::string_view addr) {
  auto fail = [addr](Error reason) {
    // The message is copied into the text before `reason` is moved into the new error as its
    // cause.
    std::string text = "listen tcp ";
    text.append(addr).append(": ").append(reason.Message());
    return Fail(Error(std::move(text), std::move(reason)));
  };
  const auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  const auto port = LookupPort(hp->port);
  if (!port) return fail(port.error());

  // An empty host, as in ":8080", means all interfaces, over one IPv6 socket that takes IPv4 as
  // well.
  if (hp->host.empty()) {
    auto fd = listenOn(anyIPv6(*port));
    // Only a system without IPv6 falls back; any other failure is the answer.
    if (!fd && (Is(fd.error(), std::errc::address_family_not_supported) ||
                Is(fd.error(), std::errc::protocol_not_supported))) {
      fd = listenOn(anyIPv4(*port));
    }
    if (!fd) return fail(fd.error());
    return fd;
  }
  const auto where = resolveHost(hp->host, *port);
  if (!where) return fail(where.error());
  auto fd = listenOn(*where);
  if (!fd) return fail(fd.error());
  return fd;
}

void AppendSockaddrText(std::string& out, const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
  unsigned port = 0;
  if (addr->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) return;
    out.append(text);
    port = ntohs(sin->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(addr);
    // A dual-stack socket shows IPv4 peers as mapped IPv6 addresses; the last four of the 16 bytes
    // are the IPv4 address, printed plainly and without brackets.
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      if (inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], text, sizeof text) == nullptr) return;
      out.append(text);
    } else {
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) == nullptr) return;
      out.push_back('[');
      out.append(text);
      char name[IF_NAMESIZE];
      if (sin6->sin6_scope_id != 0 && if_indextoname(sin6->sin6_scope_id, name) != nullptr) {
        out.push_back('%');
        out.append(name);
      }
      out.push_back(']');
    }
    port = ntohs(sin6->sin6_port);
  } else {
    return;
  }
  out.push_back(':');
  text::AppendDecimal(out, port);
}

// Asks the kernel for the bound address, so a socket bound to port 0 shows the port it really got.
// The text is empty if the call fails or the family is not an IP one.
std::string LocalAddrText(int fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  std::string out;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) == 0) {
    AppendSockaddrText(out, reinterpret_cast<const sockaddr*>(&storage));
  }
  return out;
}

}  // namespace platform::http_server
