// What the connection code takes from Asio's epoll reactor beyond its interface: the
// socket's reactor state, and the peer's close (EPOLLRDHUP), which the reactor neither
// asks the kernel for nor reports.
#pragma once

#include <type_traits>

// The reactor's header builds only after the io_context's, which io.h includes.
// clang-format off
#include "platform/http_server/io.h"
#include <boost/asio/detail/reactor.hpp>
#include <boost/version.hpp>
// clang-format on

// The functions below reach private members of Boost 1.81's epoll reactor; another Boost
// may lay them out differently, and its reactor must be read again before this builds.
static_assert(BOOST_VERSION / 100 == 1081, "reactor_access reaches into Asio 1.81's reactor");
static_assert(std::is_same_v<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>,
              "reactor_access needs Asio's epoll reactor");

namespace platform::http_server {

// The socket's reactor state, which Asio keeps to itself: reached through a class derived
// from the socket, which may name the protected implementation.
struct SocketAccess : Socket {
  static auto& Implementation(Socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

// Asks the kernel to tell the peer's close apart from bytes in the socket's readiness
// events, at the cost of one epoll_ctl. Asio keeps the flag in what it registers for the
// socket from then on. Returns false where the reactor could not take it.
bool ReportPeerClose(Socket& socket);

// Whether the socket's last readiness event, the one the reactor is handling or handled
// last, said that the peer has closed its side. Meaningful once ReportPeerClose succeeded.
bool PeerCloseReported(Socket& socket);

}  // namespace platform::http_server
