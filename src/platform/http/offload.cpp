/*
 * Suspends the calling coroutine while a pool thread runs the job, then posts the resumption to
 * the coroutine's own executor.
 */
#include "platform/http/offload.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "platform/sync/work_pool.h"

namespace platform::http {

Task<void> RunOffloaded(Response& response) {
  auto job = response.TakeOffloaded();
  if (!job) co_return;
  std::exception_ptr failure;
  using Token = asio::use_awaitable_t<Executor>;
  Token token;
  co_await asio::async_initiate<Token, void()>(
      [&](auto resume) {
        // Keeps the event loop running while it has nothing else to wait for.
        auto work = asio::make_work_guard(asio::get_associated_executor(resume));
        // The reference captures hold because the suspended coroutine keeps job and failure alive
        // until resume runs.
        sync::WorkPool::Shared().Submit(
            [&, resume = std::move(resume), work = std::move(work)]() mutable {
              try {
                job(response);
              } catch (...) {
                failure = std::current_exception();
              }
              // After this post the coroutine may already have finished, so only the lambda's own
              // guard is used; released earlier, it could let the loop stop.
              asio::post(work.get_executor(), std::move(resume));
              work.reset();
            });
      },
      token);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace platform::http
