#include "platform/http_server/offload.h"

#include <poll.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <tuple>
#include <variant>

namespace platform::http_server {
namespace {

// How often the watch looks at the connection in any case. The event loop reports a
// change of the socket once, as it happens, and one that came between two waits is not
// reported again: a hang-up is then seen this much later at the most. Against a client
// that has sent bytes after its request it is the only look, since a socket that holds
// unread bytes is ready to read all along. A look is a poll() and a timer's turn, about
// 5 us of the loop: a thousand watches of queued jobs cost 2.5% of a core.
constexpr auto kRecheck = std::chrono::milliseconds(200);

// Runs `job` on `pool` and resumes on the caller's event loop once it has ended, keeping
// what ended it in `failure`. A job that the pool refuses runs here at once, with its
// stop already requested.
Task<void> runOnPool(http::Response& response,
                     std::move_only_function<void(http::ResponseWriter&)>& job,
                     std::exception_ptr& failure, sync::WorkPool& pool) {
  const auto size = response.OffloadedSize() == http::ResponseWriter::JobSize::kLarge
                        ? sync::WorkPool::Size::kLarge
                        : sync::WorkPool::Size::kBounded;
  using Token = asio::use_awaitable_t<Executor>;
  Token token;
  co_await asio::async_initiate<Token, void()>(
      [&](auto resume) {
        // Keeps the event loop running while it has nothing else to wait for.
        auto work = asio::make_work_guard(asio::get_associated_executor(resume));
        // The job and the response are referred to, not copied: this coroutine stays
        // suspended, and they stay where they are, until `resume` runs.
        std::move_only_function<void()> task = [&, resume = std::move(resume),
                                                work = std::move(work)]() mutable {
          try {
            job(response);
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(work.get_executor(), std::move(resume));
          work.reset();
        };
        if (pool.Submit(task, size)) return;
        response.StopOffloaded();
        task();
      },
      token);
}

// Reports whether the peer has closed, shut down its sending side or reset the
// connection, whatever it sent before; sets `unread` when bytes wait to be read.
bool peerGone(Socket& socket, bool& unread) {
  pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  unread = (p.revents & POLLIN) != 0;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Waits until the peer closes, shuts down its sending side or resets the connection,
// and then stops the offloaded job; ends without stopping it when the wait is cancelled
// because the job ended first. Bytes the peer sends meanwhile, such as its next request,
// stay where they are for the connection to read.
Task<void> watchPeer(Socket& socket, http::Response& response) {
  using namespace asio::experimental::awaitable_operators;
  Timer timer(socket.get_executor());
  for (;;) {
    bool unread = false;
    if (peerGone(socket, unread)) {
      response.StopOffloaded();
      co_return;
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    timer.expires_after(kRecheck);
    if (unread) {
      const auto [ec] = co_await timer.async_wait(kUse);
      if (ec) co_return;
      continue;
    }
    const auto woke =
        co_await (socket.async_wait(Socket::wait_read, kUse) || timer.async_wait(kUse));
    const auto [ec] = woke.index() == 0 ? std::get<0>(woke) : std::get<1>(woke);
    if (ec) co_return;
  }
}

}  // namespace

Task<void> RunOffloaded(http::Response& response, Socket& socket, sync::WorkPool& pool) {
  auto job = response.TakeOffloaded();
  if (!job) co_return;
  std::exception_ptr failure;
  using namespace asio::experimental::awaitable_operators;
  // The operator waits for both: whichever ends first cancels the other, and the job,
  // which cannot be cancelled that way, is always waited for to its end.
  co_await (runOnPool(response, job, failure, pool) || watchPeer(socket, response));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace platform::http_server
