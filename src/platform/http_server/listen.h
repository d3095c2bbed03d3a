// Listening sockets: "host:port" addresses, port numbers and service names.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs/unique_fd.h"

namespace platform::http_server {

// Returns the port that `service` names: a decimal number from 0 to 65535 with an
// optional leading "+", or a TCP service name in any letter case, looked up in lower
// case in a built-in table of well-known services and then in the system's services
// database. An empty text gives 0. Fails with "invalid port" for a number out of range and
// "unknown port" for a name neither table holds.
Result<uint16_t> LookupPort(std::string_view service);

// Opens a listening TCP socket on `addr`, "host:port" with the host in brackets when it
// is an IPv6 literal. An empty host means every local address: one dual-stack IPv6
// socket, or IPv4 only where the system has no IPv6. The socket is non-blocking,
// close-on-exec and has address re-use set. The connections it accepts come with
// TCP_NODELAY and keep-alive probes (15 s idle, 9 probes 15 s apart) already set. Errors
// read "listen tcp ADDR: REASON", the reason naming the failed call where there is one
// ("bind: address already in use").
Result<fs::UniqueFd> Listen(std::string_view addr);

// Appends the text of a socket address: "192.0.2.1:80" or "[2001:db8::1]:80". IPv4
// addresses mapped into IPv6 are written as IPv4.
void AppendSockaddrText(std::string& out, const sockaddr* addr);

// Returns the text of the local address of socket `fd`, or empty when it has none.
std::string LocalAddrText(int fd);

}  // namespace platform::http_server
