/*
 * Runs offloaded response jobs against a connected socket pair and checks which thread runs them,
 * when their stop token fires and how their exceptions return. Each test stores a job in a
 * response, then runs the event loop on its own thread until the coroutine completes, so the
 * test's thread id is also the loop's. The last test adds a peer thread that plays the client and
 * leaves in different ways while the job polls its token.
 */
#include "platform/http_server/offload.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/sync/work_pool.h"
#include "support/connected_pair.h"

namespace platform::http_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// If the coroutine throws, `done` is still set but `resumed_on` keeps the default id, because the
// line that records it is skipped.
struct Outcome {
  bool done = false;
  std::exception_ptr failure;
  std::thread::id resumed_on;
};

// Runs RunOffloaded on `ctx` until it completes or 10 s pass.
Outcome runOffloaded(asio::io_context& ctx, http::Response& response, Socket& socket,
                     sync::WorkPool& pool = sync::WorkPool::Shared()) {
  Outcome out;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        co_await RunOffloaded(response, socket, pool);
        out.resumed_on = std::this_thread::get_id();
      },
      [&](std::exception_ptr e) {
        out.done = true;
        out.failure = e;
      });
  // run_for returns as soon as the loop has no work left, so only a stuck run takes the full 10 s,
  // and then `done` stays false.
  ctx.run_for(10s);
  return out;
}

// Returns the CPU time that the calling thread has used.
std::chrono::microseconds threadCpu() {
  // RUSAGE_THREAD leaves out the pool and peer threads, so the sum of user and system time shows
  // the event loop's own work.
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

TEST(OffloadTest, TheJobRunsOffTheLoopAndTheLoopResumesAfterIt) {
  asio::io_context ctx(1);
  testing_support::ConnectedPair pair(ctx);
  http::Response response;
  response.Reset(false, 1, true);
  std::thread::id job_thread;
  response.Offload([&](http::ResponseWriter& w) {
    job_thread = std::this_thread::get_id();
    (void)w.Write("from the pool");
  });
  const Outcome out = runOffloaded(ctx, response, pair.server);
  ASSERT_TRUE(out.done);
  EXPECT_FALSE(out.failure);
  // A default id means the job never ran. Without this check the next one would pass for such a
  // job too.
  EXPECT_NE(job_thread, std::thread::id());
  EXPECT_NE(job_thread, std::this_thread::get_id()) << "the job ran on the event loop";
  EXPECT_EQ(out.resumed_on, std::this_thread::get_id());
  // The job wrote a body without setting a status, which gives 200.
  EXPECT_EQ(response.StatusCode(), 200);
}

TEST(OffloadTest, AJobThePoolRefusesRunsAtOnceWithItsStopRequested) {
  asio::io_context ctx(1);
  testing_support::ConnectedPair pair(ctx);
  sync::WorkPool full(1, 0);
  http::Response response;
  response.Reset(false, 1, true);
  std::thread::id job_thread;
  bool stopped = false;
  response.Offload([&](http::ResponseWriter& w) {
    job_thread = std::this_thread::get_id();
    stopped = w.StopToken().stop_requested();
    w.WriteHeader(503);
  });
  const Outcome out = runOffloaded(ctx, response, pair.server, full);
  ASSERT_TRUE(out.done);
  EXPECT_FALSE(out.failure);
  // The same id as the test's thread shows that the job ran on the loop and not on a pool thread.
  EXPECT_EQ(job_thread, std::this_thread::get_id());
  EXPECT_TRUE(stopped) << "the job began as if its work were wanted";
  EXPECT_EQ(out.resumed_on, std::this_thread::get_id());
  // The job's own status survives, so a job that was refused a thread can still answer its client.
  EXPECT_EQ(response.StatusCode(), 503);
}

TEST(OffloadTest, AnExceptionOfTheJobComesBackToTheLoop) {
  asio::io_context ctx(1);
  testing_support::ConnectedPair pair(ctx);
  http::Response response;
  response.Reset(false, 1, true);
  response.Offload([](http::ResponseWriter&) { throw std::runtime_error("kaboom"); });
  const Outcome out = runOffloaded(ctx, response, pair.server);
  ASSERT_TRUE(out.done);
  ASSERT_TRUE(out.failure);
  try {
    // Rethrowing is how the type held by an exception_ptr is examined. An exception of another
    // type would leave the test and be reported as a failure.
    std::rethrow_exception(out.failure);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "kaboom");
  }
}

// How a client ends its part while its offloaded job runs.
enum class Then { kClose, kShutDownSending, kReset, kStay };

struct WatchCase {
  const char* what;
  bool next_request;  // the client sends its next request first
  Then then;
  // Whether the job must see its stop requested; a client that merely pipelines is still there and
  // wants its answer.
  bool stops;
};

const WatchCase kWatchCases[] = {
    {"closes", false, Then::kClose, true},
    {"shuts down its sending side", false, Then::kShutDownSending, true},
    {"resets", false, Then::kReset, true},
    {"sends its next request, then closes", true, Then::kClose, true},
    {"sends its next request, then shuts down its sending side", true, Then::kShutDownSending,
     true},
    {"sends its next request, then resets", true, Then::kReset, true},
    {"sends its next request and waits for both answers", true, Then::kStay, false},
};

TEST(OffloadTest, TheJobStopsOnceItsClientHasGoneWhateverItSentBefore) {
  constexpr std::string_view kNext = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const WatchCase& c : kWatchCases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx(1);
    testing_support::ConnectedPair pair(ctx);
    // The client's end is this test's from here on, not the loop's.
    const int client = pair.client.release();
    http::Response response;
    response.Reset(false, 1, true);
    // The flags are atomic because other threads read or poll them. The two time points are plain:
    // each is written by one thread and read after that thread's part has ended.
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    Clock::time_point stopped_at{};
    // Long enough for a watch that gives up on the next request, or spins on it, to show.
    const auto hold = c.stops ? 5s : 1s;
    response.Offload([&](http::ResponseWriter& w) {
      started = true;
      const auto give_up = Clock::now() + hold;
      // The job ends at the first stop request or after `hold`, so a token that never fires makes
      // the test fail instead of hang.
      while (!w.StopToken().stop_requested() && Clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      stopped_at = Clock::now();
      stopped = w.StopToken().stop_requested();
    });
    Clock::time_point gone_at{};
    std::thread peer([&] {
      // The client acts only once the job runs. The deadline lets this thread end, and the join
      // below return, even if the job never starts.
      const auto deadline = Clock::now() + 10s;
      while (!started && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      if (c.next_request) {
        EXPECT_EQ(::send(client, kNext.data(), kNext.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(kNext.size()));
        // The watch sees the bytes first, as with a client that pipelines.
        std::this_thread::sleep_for(100ms);
      }
      // Taken before the client leaves, so the measured delay cannot come out too short.
      gone_at = Clock::now();
      if (c.then == Then::kReset) {
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end.
        const linger reset{1, 0};
        (void)::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      if (c.then == Then::kShutDownSending) ::shutdown(client, SHUT_WR);
      if (c.then == Then::kClose || c.then == Then::kReset) ::close(client);
    });
    const auto cpu_before = threadCpu();
    const Outcome out = runOffloaded(ctx, response, pair.server);
    const auto loop_cpu = threadCpu() - cpu_before;
    peer.join();
    // These two cases left the descriptor open. It may be closed only after the run, or the client
    // that stays would seem to have gone.
    if (c.then == Then::kShutDownSending || c.then == Then::kStay) ::close(client);
    ASSERT_TRUE(out.done);
    ASSERT_EQ(stopped.load(), c.stops);
    if (c.stops) {
      // The job polls for 5 s, so a stop that comes after, say, 3 s is seen as requested but still
      // fails here as late.
      EXPECT_LT(stopped_at - gone_at, 1s) << "the job was stopped late";
    } else {
      char buf[64];
      // The request is 31 bytes and fits the buffer. Peeking shows that all of it is still queued,
      // so the watch noticed the bytes without consuming them.
      EXPECT_EQ(::recv(pair.server.native_handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT),
                static_cast<ssize_t>(kNext.size()))
          << "the next request is the connection's to read";
    }
    // A watch that woke for every turn of the loop would take the whole hold.
    EXPECT_LT(loop_cpu, 100ms) << "the watch spun";
  }
}

}  // namespace
}  // namespace platform::http_server
