#include "platform/http_server/transmit.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/connected_pair.h"

namespace platform::http_server {
namespace {

constexpr std::string_view kPieceBytes = "0123456789";

// A body of many short pieces, each made in at least `pause`, that notes, as it makes
// each, how many turns another task on the loop has had by then.
class TurnNotingStream final : public http::BodyStream {
 public:
  TurnNotingStream(int pieces, std::chrono::microseconds pause, const int& turns,
                   std::vector<int>& seen)
      : pieces_(pieces), pause_(pause), turns_(turns), seen_(seen) {}

  Result<Piece> Next() override {
    seen_.push_back(turns_);
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    return Piece{kPieceBytes, -1, 0, 0, static_cast<int>(seen_.size()) == pieces_};
  }

 private:
  int pieces_;
  std::chrono::microseconds pause_;
  const int& turns_;
  std::vector<int>& seen_;
};

// Reads from `fd` until `want` bytes have come or nothing comes for two seconds.
std::string readUpTo(int fd, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A response whose socket never fills still gives the other tasks of its loop a turn
// every few pieces, and every few milliseconds when its pieces are slow to make, instead
// of holding the loop until its last byte.
TEST(TransmitTest, ALongStreamLetsOtherTasksRun) {
  const struct {
    const char* name;
    int pieces;
    std::chrono::microseconds pause;
    size_t most_pieces_per_turn;
  } cases[] = {
      // 2000 bytes in all, far less than the socket takes.
      {"quick pieces", 200, std::chrono::microseconds(0), 32},
      // A piece of at least 1 ms: a turn of about 2 ms takes a few.
      {"slow pieces", 40, std::chrono::milliseconds(1), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t length = c.pieces * kPieceBytes.size();
    asio::io_context ctx(1);
    testing_support::ConnectedPair pair(ctx);
    Socket& client = pair.client;
    Socket& server = pair.server;

    int turns = 0;
    std::vector<int> seen;
    http::Response response;
    response.Reset(false, 1, true);
    response.Headers().Set("Content-Length", std::to_string(length));
    response.WriteHeader(200);
    ASSERT_TRUE(
        response
            .SendStream(std::make_unique<TurnNotingStream>(c.pieces, c.pause, turns, seen), length)
            .has_value());
    response.Finish(false);

    bool sent = false;
    ErrorCode result;
    asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
          while (!sent) {
            ++turns;
            co_await asio::post(ctx.get_executor(), kUse);
          }
        },
        asio::detached);
    asio::co_spawn(ctx, SendResponse(server, response), [&](std::exception_ptr, ErrorCode ec) {
      sent = true;
      result = ec;
    });
    ctx.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(sent);
    EXPECT_FALSE(result) << result.message();
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.pieces));
    // The longest run of pieces made without another task's turn between them.
    size_t run = 1;
    size_t longest = 1;
    for (size_t i = 1; i < seen.size(); ++i) {
      run = seen[i] == seen[i - 1] ? run + 1 : 1;
      longest = std::max(longest, run);
    }
    EXPECT_LE(longest, c.most_pieces_per_turn) << "the stream held the loop";

    const std::string head(response.Head());
    std::string body;
    for (int i = 0; i < c.pieces; ++i) body.append(kPieceBytes);
    EXPECT_EQ(readUpTo(client.native_handle(), head.size() + length), head + body);
  }
}

// A stream that makes no progress (empty pieces, none of them the last) fails its
// response instead of holding the connection for ever.
TEST(TransmitTest, AStreamOfEmptyPiecesFails) {
  class Stalling final : public http::BodyStream {
   public:
    Result<Piece> Next() override {
      ++calls;
      return Piece{};
    }
    int calls = 0;
  };
  asio::io_context ctx(1);
  testing_support::ConnectedPair pair(ctx);
  Socket& server = pair.server;

  http::Response response;
  response.Reset(false, 1, true);
  response.Headers().Set("Content-Length", "10");
  response.WriteHeader(200);
  auto stream = std::make_unique<Stalling>();
  const Stalling& stalling = *stream;
  ASSERT_TRUE(response.SendStream(std::move(stream), 10).has_value());
  response.Finish(false);

  bool sent = false;
  ErrorCode result;
  asio::co_spawn(ctx, SendResponse(server, response), [&](std::exception_ptr, ErrorCode ec) {
    sent = true;
    result = ec;
  });
  ctx.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(result);
  EXPECT_EQ(stalling.calls, 1);
}

// A stream that produces more than it promised fails its response after the bytes it
// promised, whether its extra bytes are of memory or of a file, instead of sending them.
TEST(TransmitTest, AStreamThatProducesMoreThanItPromisedFails) {
  class Scripted final : public http::BodyStream {
   public:
    explicit Scripted(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
    Result<Piece> Next() override { return pieces_.at(next_++); }

   private:
    std::vector<Piece> pieces_;
    size_t next_ = 0;
  };
  const fs::UniqueFd file(::memfd_create("body", MFD_CLOEXEC));
  ASSERT_EQ(::write(file.Get(), "abcde", 5), 5);
  const http::BodyStream::Piece first{.bytes = kPieceBytes};
  const http::BodyStream::Piece last{.bytes = {}, .last = true};
  const struct {
    const char* name;
    http::BodyStream::Piece extra;
  } cases[] = {
      // Not the last piece: the last of memory is held back for what follows it.
      {"memory", {.bytes = "abcde"}},
      {"file", {.bytes = {}, .file = file.Get(), .file_length = 5, .last = true}},
  };
  constexpr uint64_t kPromised = kPieceBytes.size() + 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx(1);
    testing_support::ConnectedPair pair(ctx);
    http::Response response;
    response.Reset(false, 1, true);
    response.Headers().Set("Content-Length", std::to_string(kPromised));
    response.WriteHeader(200);
    ASSERT_TRUE(
        response
            .SendStream(std::make_unique<Scripted>(std::vector{first, c.extra, last}), kPromised)
            .has_value());
    response.Finish(false);
    bool sent = false;
    ErrorCode result;
    asio::co_spawn(ctx, SendResponse(pair.server, response), [&](std::exception_ptr, ErrorCode ec) {
      sent = true;
      result = ec;
    });
    ctx.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(result);
    ::shutdown(pair.server.native_handle(), SHUT_WR);
    EXPECT_EQ(readUpTo(pair.client.native_handle(), 1 << 20),
              std::string(response.Head()) + std::string(kPieceBytes));
  }
}

// The quick send takes what is of memory and framed by its length, sends it whole when the
// socket takes it, and hands back exactly the bytes it did not send when the socket fills.
TEST(TransmitTest, AQuickSendTakesMemoryResponsesAndLeavesTheRestExactly) {
  asio::io_context ctx(1);
  testing_support::ConnectedPair pair(ctx);
  const int fd = pair.server.native_handle();
  const int small_buffer = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer), 0);

  const auto respond = [](http::Response& r, const std::string& body, bool chunked) {
    r.Reset(false, 1, true);
    if (!chunked) r.Headers().Set("Content-Length", std::to_string(body.size()));
    (void)r.Write(body.substr(0, body.size() / 2));
    (void)r.WriteOwned(body.substr(body.size() / 2));
    r.Finish(false);
  };
  const auto wire = [](const http::Response& r) {
    std::string all;
    AppendUnsent(r, 0, all);
    return all;
  };

  http::Response small;
  respond(small, "hello, world", false);
  size_t sent = 99;
  ErrorCode ec;
  ASSERT_EQ(TrySendResponse(fd, small, sent, ec), QuickSend::kDone);
  EXPECT_EQ(sent, wire(small).size());
  EXPECT_EQ(readUpTo(pair.client.native_handle(), sent), wire(small));
  EXPECT_EQ(wire(small).substr(0, 9), "HTTP/1.1 ");

  http::Response chunked;
  respond(chunked, std::string(5000, 'c'), true);
  ASSERT_EQ(chunked.BodyFraming(), http::Response::Framing::kChunked);
  EXPECT_EQ(TrySendResponse(fd, chunked, sent, ec), QuickSend::kUnfit);

  // More than the socket takes while nobody reads.
  http::Response large;
  std::string body(4 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  respond(large, body, false);
  ASSERT_EQ(TrySendResponse(fd, large, sent, ec), QuickSend::kBlocked);
  const std::string all = wire(large);
  ASSERT_GT(sent, 0u);
  ASSERT_LT(sent, all.size());
  std::string rest;
  AppendUnsent(large, sent, rest);
  EXPECT_EQ(rest, all.substr(sent));

  pair.client.close();
  http::Response late;
  respond(late, "x", false);
  // The peer has gone: the write fails, or is taken and the next one fails.
  QuickSend r = TrySendResponse(fd, late, sent, ec);
  if (r == QuickSend::kDone) r = TrySendResponse(fd, late, sent, ec);
  EXPECT_EQ(r, QuickSend::kFailed);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace platform::http_server
