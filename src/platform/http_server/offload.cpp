#include "platform/http_server/offload.h"

#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <exception>

#include "platform/sync/work_pool.h"

namespace platform::http {
namespace {

// Runs `job` on the work pool and resumes on the caller's event loop once it has ended,
// keeping what ended it in `failure`.
Task<void> runOnPool(Response& response, std::move_only_function<void(ResponseWriter&)>& job,
                     std::exception_ptr& failure) {
  const auto size = response.OffloadedSize() == ResponseWriter::JobSize::kLarge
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
        sync::WorkPool::Shared().Submit(
            [&, resume = std::move(resume), work = std::move(work)]() mutable {
              try {
                job(response);
              } catch (...) {
                failure = std::current_exception();
              }
              asio::post(work.get_executor(), std::move(resume));
              work.reset();
            },
            size);
      },
      token);
}

// Waits until the peer closes or resets the connection and then stops the offloaded job;
// ends without stopping it when the peer sends bytes instead, or when the wait is
// cancelled because the job ended first.
Task<void> watchPeer(Socket& socket, Response& response) {
  for (;;) {
    const auto [ec] = co_await socket.async_wait(Socket::wait_read, kUse);
    if (ec) co_return;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) co_return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    response.StopOffloaded();
    co_return;
  }
}

}  // namespace

Task<void> RunOffloaded(Response& response, Socket& socket) {
  auto job = response.TakeOffloaded();
  if (!job) co_return;
  std::exception_ptr failure;
  using namespace asio::experimental::awaitable_operators;
  // The operator waits for both: whichever ends first cancels the other, and the job,
  // which cannot be cancelled that way, is always waited for to its end.
  co_await (runOnPool(response, job, failure) || watchPeer(socket, response));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace platform::http
