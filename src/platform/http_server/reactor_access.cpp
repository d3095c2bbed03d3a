#include "platform/http_server/reactor_access.h"

#include <sys/epoll.h>

#include <cstdint>

namespace platform::http_server {
namespace {

using asio::detail::epoll_reactor;
using asio::detail::scheduler_operation;
using DescriptorState = epoll_reactor::descriptor_state;

// Private members named through an explicit instantiation, which the language exempts
// from access checks: the instantiation defines a friend that hands the member pointer out.
template <typename Tag, typename Tag::Type Member>
struct Expose {
  friend constexpr typename Tag::Type MemberOf(Tag /*tag*/) { return Member; }
};

struct EpollFd {
  using Type = int epoll_reactor::*;
  friend constexpr Type MemberOf(EpollFd /*tag*/);
};
struct RegisteredEvents {
  using Type = uint32_t DescriptorState::*;
  friend constexpr Type MemberOf(RegisteredEvents /*tag*/);
};
// The reactor keeps the events of a descriptor's readiness in the descriptor state's
// scheduler operation while it runs the operations queued on it.
struct ReadyEvents {
  using Type = unsigned int scheduler_operation::*;
  friend constexpr Type MemberOf(ReadyEvents /*tag*/);
};

template struct Expose<EpollFd, &epoll_reactor::epoll_fd_>;
template struct Expose<RegisteredEvents, &DescriptorState::registered_events_>;
template struct Expose<ReadyEvents, &scheduler_operation::task_result_>;

DescriptorState* stateOf(Socket& socket) {
  return SocketAccess::Implementation(socket).reactor_data_;
}

}  // namespace

bool ReportPeerClose(Socket& socket) {
  DescriptorState* state = stateOf(socket);
  if (state == nullptr) return false;
  uint32_t& registered = state->*MemberOf(RegisteredEvents{});
  // Zero for a descriptor that epoll refused; Asio then never waits on it.
  if (registered == 0) return false;
  if ((registered & EPOLLRDHUP) != 0) return true;
  auto& reactor = asio::use_service<epoll_reactor>(
      asio::query(socket.get_executor(), asio::execution::context));
  epoll_event ev{};
  ev.events = registered | EPOLLRDHUP;
  ev.data.ptr = state;
  if (::epoll_ctl(reactor.*MemberOf(EpollFd{}), EPOLL_CTL_MOD, socket.native_handle(), &ev) != 0) {
    return false;
  }
  registered = ev.events;
  return true;
}

bool PeerCloseReported(Socket& socket) {
  DescriptorState* state = stateOf(socket);
  // A socket taken off the reactor has no state: say closed, so that the caller reads on
  // and finds out.
  if (state == nullptr) return true;
  // The descriptor state derives privately from the scheduler operation: only a C-style
  // cast may name that base outside the class.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-cstyle-cast)
  const auto* op = (const scheduler_operation*)state;
  return (op->*MemberOf(ReadyEvents{}) & EPOLLRDHUP) != 0;
}

}  // namespace platform::http_server
