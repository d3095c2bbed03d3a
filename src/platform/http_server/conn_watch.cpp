// The readiness watch of a connection, and its waits for the socket to become readable:
// parked with no coroutine and no buffer, or from a coroutine of a request in hand. The
// watch is an operation of Asio's reactor, not of its interface: reactor_access.h, which
// reaches into the same reactor, checks the Boost version it was written for.
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <new>

#include "platform/http_server/conn.h"
#include "platform/http_server/reactor_access.h"

namespace platform::http_server {

// An operation queued on the socket's read queue that never reads: the reactor runs it on
// every readiness event of the socket, and it completes only when somebody waits for one.
// Asio registers sockets edge-triggered, so that after a read that emptied the socket
// the next event is one for bytes (or a close) that came later, and the wait needs no
// re-arm. Asio's own reads and waits on the socket would queue behind it and never run:
// they are used only once the watch has gone (stopWatch).
//
// While the connection is parked the watch owns it, so that a loop destroyed meanwhile
// frees it; otherwise the connection's coroutine or the call stack that serves it does.
struct Conn::Watch final : asio::detail::reactor_op {
  explicit Watch(Conn* c)
      : reactor_op(ErrorCode(), &Watch::perform, &Watch::complete),
        conn(c),
        // Looked up once: the lookup by type compares type names, about 50 instructions.
        reactor(asio::use_service<asio::detail::reactor>(
            asio::query(c->socket_.get_executor(), asio::execution::context))) {}

  Conn* conn;                   // null once the connection has gone
  std::unique_ptr<Conn> owned;  // the connection while it is parked
  asio::detail::reactor& reactor;

  // Queues the watch on the socket. Asio runs it at once, as a speculative read, and
  // since it reads nothing it is queued without a system call.
  void Arm() {
    auto& impl = SocketAccess::Implementation(conn->socket_);
    ec_ = ErrorCode();
    cancellation_key_ = this;
    reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, this, false,
                     true);
  }

  // Takes the watch off the socket; its completion, with an error, frees it.
  void Cancel() {
    auto& impl = SocketAccess::Implementation(conn->socket_);
    conn->watch_ = nullptr;
    conn = nullptr;
    reactor.cancel_ops_by_key(impl.socket_, impl.reactor_data_, asio::detail::reactor::read_op,
                              this);
  }

  static status perform(reactor_op* base) {
    auto* w = static_cast<Watch*>(base);
    if (w->conn == nullptr) return done;
    w->conn->readable_ = true;
    return w->owned || w->conn->read_waiter_ ? done : not_done;
  }

  // Runs once a wait completes, and when the socket is closed or the loop goes: then the
  // watch ends, and a parked connection with it.
  static void complete(void* owner, asio::detail::scheduler_operation* base, const ErrorCode&,
                       size_t) {
    auto* w = static_cast<Watch*>(base);
    Conn* c = w->conn;
    std::unique_ptr<Conn> parked = std::move(w->owned);
    std::move_only_function<void()> waiter;
    if (c != nullptr) waiter = std::exchange(c->read_waiter_, nullptr);
    if (owner != nullptr && !w->ec_ && c != nullptr && (parked || waiter)) {
      // Queued again before the connection runs, which may close the socket.
      w->Arm();
      if (parked) {
        run(std::move(parked));
      } else {
        waiter();
      }
      return;
    }
    // The socket was closed (by the graceful shutdown, under a parked connection), its
    // descriptor is being taken down, or the loop is going away.
    if (c != nullptr) c->watch_ = nullptr;
    delete w;
    // A loop going away frees what waited, the connection with it, without running it.
    if (owner == nullptr) return;
    if (parked) {
      parked->finish(nullptr);
    } else if (waiter) {
      // Its read finds the socket closed, and the request ends.
      waiter();
    }
  }
};

void Conn::startWatch() {
  // Without a watch (out of memory) the connection waits through Asio.
  watch_ = new (std::nothrow) Watch(this);
  if (watch_ != nullptr) watch_->Arm();
  // Bytes that came while nothing watched raised no event that was seen.
  readable_ = true;
}

void Conn::stopWatch() {
  if (watch_ != nullptr) watch_->Cancel();
}

void Conn::detachWatch() {
  if (watch_ != nullptr) watch_->conn = nullptr;
}

void Conn::park(std::unique_ptr<Conn> conn) {
  if (watch_ != nullptr) {
    watch_->owned = std::move(conn);
    return;
  }
  try {
    socket_.async_wait(Socket::wait_read, [conn = std::move(conn)](const ErrorCode& ec) mutable {
      // An error is the socket closed under the wait, by the graceful shutdown.
      if (ec) {
        conn->finish(nullptr);
        return;
      }
      conn->readable_ = true;
      run(std::move(conn));
    });
  } catch (const std::bad_alloc&) {
  }
}

Task<void> Conn::waitReadable() {
  if (readable_) co_return;
  if (watch_ == nullptr) {
    // An error shows in the read that follows.
    (void)co_await socket_.async_wait(Socket::wait_read, kUse);
    readable_ = true;
    co_return;
  }
  using Token = asio::use_awaitable_t<Executor>;
  Token token;
  co_await asio::async_initiate<Token, void()>(
      [this](auto resume) {
        read_waiter_ = [resume = std::move(resume)]() mutable { std::move(resume)(); };
      },
      token);
}

}  // namespace platform::http_server
