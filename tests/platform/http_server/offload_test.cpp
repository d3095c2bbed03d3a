#include "platform/http_server/offload.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/http_server/connected_pair.h"

namespace platform::http {
namespace {

struct Outcome {
  bool done = false;
  std::exception_ptr failure;
  std::thread::id resumed_on;
};

// Runs RunOffloaded on `ctx` until it completes or 10 s pass.
Outcome runOffloaded(asio::io_context& ctx, Response& response, Socket& socket) {
  Outcome out;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        co_await RunOffloaded(response, socket);
        out.resumed_on = std::this_thread::get_id();
      },
      [&](std::exception_ptr e) {
        out.done = true;
        out.failure = e;
      });
  ctx.run_for(std::chrono::seconds(10));
  return out;
}

TEST(OffloadTest, TheJobRunsOffTheLoopAndTheLoopResumesAfterIt) {
  asio::io_context ctx(1);
  testing::ConnectedPair pair(ctx);
  Response response;
  response.Reset(false, 1, true);
  std::thread::id job_thread;
  response.Offload([&](ResponseWriter& w) {
    job_thread = std::this_thread::get_id();
    (void)w.Write("from the pool");
  });
  const Outcome out = runOffloaded(ctx, response, pair.server);
  ASSERT_TRUE(out.done);
  EXPECT_FALSE(out.failure);
  EXPECT_NE(job_thread, std::thread::id());
  EXPECT_NE(job_thread, std::this_thread::get_id()) << "the job ran on the event loop";
  EXPECT_EQ(out.resumed_on, std::this_thread::get_id());
  EXPECT_EQ(response.StatusCode(), 200);
}

TEST(OffloadTest, AnExceptionOfTheJobComesBackToTheLoop) {
  asio::io_context ctx(1);
  testing::ConnectedPair pair(ctx);
  Response response;
  response.Reset(false, 1, true);
  response.Offload([](ResponseWriter&) { throw std::runtime_error("kaboom"); });
  const Outcome out = runOffloaded(ctx, response, pair.server);
  ASSERT_TRUE(out.done);
  ASSERT_TRUE(out.failure);
  try {
    std::rethrow_exception(out.failure);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "kaboom");
  }
}

TEST(OffloadTest, AClientThatClosesStopsTheJob) {
  asio::io_context ctx(1);
  testing::ConnectedPair pair(ctx);
  Response response;
  response.Reset(false, 1, true);
  std::atomic<bool> started{false};
  bool stopped = false;
  response.Offload([&](ResponseWriter& w) {
    started = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!w.StopToken().stop_requested() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopped = w.StopToken().stop_requested();
  });
  std::thread closer([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Only a system call from this thread: the socket's object stays the loop's.
    ::shutdown(pair.client.native_handle(), SHUT_WR);
  });
  const Outcome out = runOffloaded(ctx, response, pair.server);
  closer.join();
  ASSERT_TRUE(out.done);
  EXPECT_TRUE(stopped) << "the job was never asked to stop";
}

}  // namespace
}  // namespace platform::http
