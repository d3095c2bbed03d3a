#include "platform/http_server/conn.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <expected>
#include <new>
#include <optional>

#include "platform/fs/syscall.h"
#include "platform/http/head_check.h"
#include "platform/http/request.h"
#include "platform/http/request_target.h"
#include "platform/http_server/boost_error.h"
#include "platform/http_server/head_parser.h"
#include "platform/http_server/offload.h"
#include "platform/http_server/reactor_access.h"
#include "platform/http_server/transmit.h"
#include "platform/logging/log.h"
#include "platform/memory/policy.h"
#include "platform/text/quote.h"

namespace platform::http_server {
namespace {

namespace beast = boost::beast;

// Bytes read and dropped after the last response before the connection is closed, so
// that a peer still sending gets the response before the close resets the connection,
// and the longest wait for them: a peer that keeps its side open gets no more.
constexpr size_t kMaxLingerBytes = 1 << 20;
constexpr auto kMaxLinger = std::chrono::seconds(3);

// A head of at most this many bytes cannot have grown the exchange's storage past what
// is kept, so that the request needs no trim afterwards.
constexpr size_t kUntrimmedHead = 4 << 10;

}  // namespace

Conn::Conn(ConnRegistry& registry, const http::Handler& handler, http::ConnId id,
           const Executor& ex, fs::UniqueFd accepted, const asio::ip::tcp& protocol,
           std::string remote_addr)
    : registry_(registry),
      handler_(handler),
      id_(id),
      socket_(ex),
      accepted_(std::move(accepted)),
      protocol_(protocol),
      remote_addr_(std::move(remote_addr)) {
  memory::NoteConnOpened();
}

Conn::~Conn() {
  detachWatch();
  // Reported here, so that no way out of serving, out of memory included, leaves a
  // connection recorded after it has gone.
  if (registered_) registry_.Remove(id_);
  memory::NoteConnClosed();
}

void Conn::Register() {
  registered_ = true;
  registry_.Add(id_, this);
}

void Conn::closeSocket() {
  accepted_.Reset();
  ErrorCode ec;
  socket_.close(ec);
}

void Conn::PostShutdownClose(std::time_t now) {
  // The state may change before the close runs; the registry is asked again on the
  // connection's own thread, where it cannot.
  asio::post(socket_.get_executor(), [&registry = registry_, id = id_, now] {
    if (ShutdownClosable* c = registry.Closable(id, now)) static_cast<Conn*>(c)->closeSocket();
  });
}

void Conn::Start(std::unique_ptr<Conn> conn) {
  // On the connection's own loop, where its watch is queued. Most clients send their
  // request with or right after the handshake: a read is tried before the connection parks.
  try {
    const Executor ex = conn->socket_.get_executor();
    asio::post(ex, [conn = std::move(conn)]() mutable {
      if (!conn->open()) return;
      conn->startWatch();
      run(std::move(conn));
    });
  } catch (const std::bad_alloc&) {
  }
}

bool Conn::open() {
  // The loops run without the locks of the reactor's per-socket state (server.cpp), so
  // that state is made here, on the loop's own thread, and touched by no other.
  if (!accepted_.Valid()) return false;
  ErrorCode ec;
  socket_.assign(protocol_, accepted_.Get(), ec);
  if (ec) return false;
  (void)accepted_.Release();
  // Accepted non-blocking already; Asio's own waits and reads need to be told so.
  socket_.native_non_blocking(true, ec);
  return !ec;
}

void Conn::run(std::unique_ptr<Conn> conn) {
  Conn& c = *conn;
  try {
    for (;;) {
      switch (c.serveNext()) {
        case Step::kNext:
          if (++c.turn_ < kRequestsPerTurn) continue;
          yield(std::move(conn));
          return;
        case Step::kPark:
          c.park(std::move(conn));
          return;
        case Step::kEnd:
          c.finish(nullptr);
          return;
        case Step::kAsync:
          spawn(std::move(conn));
          return;
      }
    }
  } catch (...) {
    // Out of memory, or a fault outside the handler: the connection ends, as a coroutine
    // that threw would end it.
    if (conn) conn->finish(std::current_exception());
  }
}

void Conn::yield(std::unique_ptr<Conn> conn) {
  // Requests that arrived together (pipelined) let the loop's other connections in after
  // a turn. The loop polls its sockets between the handlers queued ahead of the first
  // post, and queues those found ready behind it; the second post lets them run first.
  conn->turn_ = 0;
  const Executor ex = conn->socket_.get_executor();
  asio::post(ex, [ex, conn = std::move(conn)]() mutable {
    asio::post(ex, [conn = std::move(conn)]() mutable { run(std::move(conn)); });
  });
}

// Out of memory, the connection goes with the handler that owned it, and its destruction
// closes and reports it; nothing escapes into the loop.
void Conn::spawn(std::unique_ptr<Conn> conn) {
  try {
    Conn& c = *conn;
    // The connection is owned by the completion handler, which runs last.
    asio::co_spawn(c.socket_.get_executor(), c.serveRest(),
                   [conn = std::move(conn)](const std::exception_ptr& e, bool go_on) mutable {
                     if (e || !go_on) {
                       conn->finish(e);
                     } else if (++conn->turn_ >= kRequestsPerTurn) {
                       yield(std::move(conn));
                     } else {
                       run(std::move(conn));
                     }
                   });
  } catch (const std::bad_alloc&) {
  }
}

void Conn::finish(const std::exception_ptr& e) {
  if (e) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    logging::Print("http: panic serving " + remote_addr_ + ": " + what +
                   "\nwhile serving the connection");
  }
  closeSocket();
  GiveExchange(std::move(x_));
}

ErrorCode Conn::readNow() {
  beast::flat_buffer& buffer = x_->buffer;
  const size_t room = buffer.max_size() - buffer.size();
  if (room == 0) return beast::http::error::buffer_overflow;
  size_t want = buffer.capacity() - buffer.size();
  if (want < 4096) want = kReadChunk;
  const auto space = buffer.prepare(std::min(want, room));
  for (;;) {
    const ssize_t n = fs::sys::Recv(socket_.native_handle(), space.data(), space.size(), 0);
    if (n > 0) {
      buffer.commit(static_cast<size_t>(n));
      // A read that got less than it asked for emptied the socket, but for a close of the
      // peer's that came behind the bytes: that close is consumed unseen, and the event
      // that announced both raises no other. Once readiness events tell the close apart,
      // a short read without it is one after which the next event is the one to wait for;
      // before, only a read that finds nothing is.
      if (static_cast<size_t>(n) < space.size() && close_reported_ && watch_ != nullptr &&
          !PeerCloseReported(socket_)) {
        readable_ = false;
      }
      turn_ = 0;
      return {};
    }
    if (n == 0) return asio::error::eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      return asio::error::would_block;
    }
    return BoostCode(errno);
  }
}

Task<ErrorCode> Conn::readMore() {
  for (;;) {
    co_await waitReadable();
    const ErrorCode ec = readNow();
    if (ec != asio::error::would_block) co_return ec;
  }
}

void Conn::beginRequest() {
  Exchange& x = *x_;
  x.header.Clear();
  x.method.clear();
  x.target.clear();
  HeadParser& parser = x.parser.emplace(x.method, x.target, x.header, kMaxDrainBytes);
  parser.eager(false);
  parser.body_limit(boost::none);
  x.head_consumed = 0;
  x.version_error = false;
  x.took_bytes = false;
  stage_ = Stage::kHead;
}

Conn::HeadResult Conn::parseHead() {
  Exchange& x = *x_;
  beast::flat_buffer& buffer = x.buffer;
  HeadParser& parser = x.Parser();
  if (buffer.size() > 0) x.took_bytes = true;
  if (x.version_error) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::optional<int> status = http::RefusedVersionStatus(data);
    if (!status) return data.size() < kMaxHeadBytes ? HeadResult::kNeedMore : HeadResult::kBad;
    return *status == 505 ? HeadResult::kBadVersion : HeadResult::kBad;
  }
  if (buffer.size() == 0) return HeadResult::kNeedMore;
  if (!parser.GotSome()) {
    // Blank lines before a request line are tolerated.
    const auto* p = static_cast<const char*>(buffer.data().data());
    size_t blank = 0;
    while (blank < buffer.size() && (p[blank] == '\r' || p[blank] == '\n')) ++blank;
    buffer.consume(blank);
    x.head_consumed += blank;
  }
  if (x.head_consumed >= kMaxHeadBytes) return HeadResult::kTooLarge;
  if (buffer.size() == 0) return HeadResult::kNeedMore;
  if (!parser.got_some()) {
    const size_t quick = parser.TryQuick(
        std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    if (quick > 0) {
      buffer.consume(quick);
      x.head_consumed += quick;
      return HeadResult::kOk;
    }
  }
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes - x.head_consumed));
  beast::error_code ec;
  const size_t n = parser.put(buffer.data(), ec);
  buffer.consume(n);
  x.head_consumed += n;
  if (!ec && parser.is_header_done()) return HeadResult::kOk;
  if (ec == beast::http::error::header_limit) return HeadResult::kTooLarge;
  if (ec == beast::http::error::bad_version) {
    x.version_error = true;
    return parseHead();
  }
  if (ec && ec != beast::http::error::need_more) return HeadResult::kBad;
  if (x.head_consumed >= kMaxHeadBytes) return HeadResult::kTooLarge;
  return HeadResult::kNeedMore;
}

Task<Conn::HeadResult> Conn::readHead() {
  for (;;) {
    if (const ErrorCode ec = co_await readMore()) {
      if (ec == beast::http::error::buffer_overflow) co_return HeadResult::kBad;
      co_return x_->took_bytes ? HeadResult::kBroken : HeadResult::kQuiet;
    }
    const HeadResult r = parseHead();
    if (r != HeadResult::kNeedMore) co_return r;
  }
}

Task<Conn::BodyResult> Conn::drainBody() {
  beast::flat_buffer& buffer = x_->buffer;
  HeadParser& parser = x_->Parser();
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (parser.is_done()) co_return BodyResult::kDone;
      if (ec && ec != beast::http::error::need_more) co_return BodyResult::kUnread;
      if (!ec && n > 0) continue;
    }
    if (const ErrorCode ec = co_await readMore()) {
      co_return ec == beast::http::error::buffer_overflow ? BodyResult::kUnread
                                                          : BodyResult::kBroken;
    }
  }
}

Task<void> Conn::sendError(int status) {
  std::string& reply = x_->scratch;
  reply.clear();
  http::AppendRefusal(reply, status);
  if (co_await SendAll(socket_, reply)) co_return;
  co_await closeGracefully();
}

Task<void> Conn::closeGracefully() {
  registry_.MarkClosing(*this);
  ErrorCode ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return;
  // The reads below go through Asio.
  stopWatch();
  // The exchange (a long head may have grown its buffer to a MiB) goes back before the
  // wait, which the peer decides the length of.
  GiveExchange(std::move(x_));
  // Wait for the peer to close its side, reading whatever it still sends, so that the
  // close does not reset the connection under the response not yet read.
  Timer deadline(socket_.get_executor());
  deadline.expires_after(kMaxLinger);
  std::array<char, 4096> sink{};
  size_t dropped = 0;
  while (dropped < kMaxLingerBytes) {
    using namespace asio::experimental::awaitable_operators;
    auto done =
        co_await (socket_.async_read_some(asio::buffer(sink), kUse) || deadline.async_wait(kUse));
    if (done.index() != 0) break;  // time is up
    const auto [rec, n] = std::get<0>(done);
    if (rec) break;
    dropped += n;
  }
}

bool Conn::runHandler(const http::Request& req) {
  std::string what;
  try {
    handler_.ServeHTTP(x_->response, req);
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logging::Print("http: panic serving " + remote_addr_ + ": " + what + "\nin the handler for " +
                 x_->method + " " + text::Quote(x_->target));
  return false;
}

Conn::Answer Conn::answerHead(HeadResult head) {
  if (head == HeadResult::kQuiet) return Answer::kEnd;
  registry_.Report(*this, id_, http::ConnState::kActive);
  switch (head) {
    case HeadResult::kOk:
      break;
    case HeadResult::kTooLarge:
      return refuse(431);
    case HeadResult::kBadVersion:
      return refuse(505);
    case HeadResult::kBad:
      return refuse(400);
    default:
      return Answer::kEnd;
  }
  Exchange& x = *x_;
  const http::HeadFacts facts = x.Parser().Facts();
  const std::expected<http::RequestTarget, int> target =
      http::CheckHead(facts, x.path_storage, x.scratch);
  if (!target) return refuse(target.error());
  return handle(facts, *target);
}

Conn::Answer Conn::refuse(int status) {
  refusal_ = status;
  return Answer::kRefused;
}

Conn::Answer Conn::handle(const http::HeadFacts& facts, const http::RequestTarget& target) {
  Exchange& x = *x_;
  http::Request req;
  req.method = x.method;
  req.proto_major = 1;
  req.proto_minor = facts.minor;
  req.request_uri = x.target;
  req.url = target.url;
  req.host = target.host.empty() ? facts.host : target.host;
  req.remote_addr = remote_addr_;
  req.header = &x.header;

  http::Response& response = x.response;
  response.Reset(x.method == "HEAD", facts.minor, x.Parser().KeepAlive());
  if (x.method == "OPTIONS" && x.target == "*") {
    response.Headers().Set("Content-Length", "0");
    response.WriteHeader(200);
  } else if (!runHandler(req)) {
    return Answer::kEnd;
  }
  return Answer::kHandled;
}

bool Conn::needsWaitAfterHandler() const {
  return x_->response.HasOffloaded() || !x_->Parser().Done();
}

bool Conn::drainable() {
  HeadParser& parser = x_->Parser();
  const auto length = parser.ContentLength();
  return !parser.ExpectsContinue() && !(length && *length > kMaxDrainBytes + x_->buffer.size());
}

void Conn::finishResponse(bool must_close, bool trim) {
  Exchange& x = *x_;
  x.response.Finish(must_close || registry_.ShuttingDown());
  // The request is done with; a long send to a slow reader need not hold its storage.
  if (trim) TrimRequestStorage(x);
}

Conn::Step Conn::serveNext() {
  if (!x_ || x_->buffer.size() == 0) {
    if (!readable_) {
      GiveExchange(std::move(x_));
      return Step::kPark;
    }
    // Woken by readability, new, or just done with a response: the bytes go straight
    // into an exchange's buffer, the one of the response before if it is still held.
    if (!x_) x_ = TakeExchange();
    if (const ErrorCode ec = readNow()) {
      GiveExchange(std::move(x_));
      return ec == asio::error::would_block ? Step::kPark : Step::kEnd;
    }
  }
  beginRequest();
  return serveBuffered();
}

Conn::Step Conn::serveBuffered() {
  const HeadResult head = parseHead();
  if (head == HeadResult::kNeedMore) {
    stage_ = Stage::kHead;
    return Step::kAsync;
  }
  switch (answerHead(head)) {
    case Answer::kEnd:
      return Step::kEnd;
    case Answer::kRefused:
      stage_ = Stage::kError;
      return Step::kAsync;
    case Answer::kHandled:
      break;
  }
  if (needsWaitAfterHandler()) {
    stage_ = Stage::kAfterHandler;
    return Step::kAsync;
  }
  finishResponse(false, x_->head_consumed > kUntrimmedHead);
  return sendNow();
}

Conn::Step Conn::sendNow() {
  Exchange& x = *x_;
  size_t sent = 0;
  ErrorCode ec;
  switch (TrySendResponse(socket_.native_handle(), x.response, sent, ec)) {
    case QuickSend::kDone:
      break;
    case QuickSend::kFailed:
      x.response.Release();
      return Step::kEnd;
    case QuickSend::kBlocked:
      x.scratch.clear();
      AppendUnsent(x.response, sent, x.scratch);
      stage_ = Stage::kRest;
      return Step::kAsync;
    case QuickSend::kUnfit:
      stage_ = Stage::kSend;
      return Step::kAsync;
  }
  return afterResponse(BodyResult::kDone);
}

Conn::Step Conn::afterResponse(BodyResult body) {
  Exchange& x = *x_;
  const bool keep = x.response.KeepAlive();
  x.response.Release();
  if (!keep) {
    if (body != BodyResult::kDone || x.buffer.size() > 0) {
      stage_ = Stage::kClose;
      return Step::kAsync;
    }
    return Step::kEnd;
  }
  registry_.Report(*this, id_, http::ConnState::kIdle);
  // A kept connection reads on after short reads from here on; a connection that serves
  // one request does without the system call this costs.
  if (!close_reported_ && watch_ != nullptr) close_reported_ = ReportPeerClose(socket_);
  // Bytes of a pipelined request are parsed at once; without them the connection reads
  // into the same exchange, and parks holding none once the socket has nothing.
  return Step::kNext;
}

// Serves the request from `stage_` on, as serveBuffered would have without waiting: read
// the head, check it, build the request and have it answered; then run what the handler
// offloaded, drain the body it left, finish the response and send it.
Task<bool> Conn::serveRest() {
  // co_spawn posts the completion of a coroutine that never waited, so that it cannot run
  // inside co_spawn's caller. Here the caller is run, and the completion only goes back
  // to run or ends the connection, which is safe there, while the post would cost the
  // loop another epoll_wait. The flag is Asio's own, not part of its interface: another
  // Boost must be read again before this builds.
  static_assert(BOOST_VERSION / 100 == 1081, "serveRest sets a flag of Asio 1.81's awaitables");
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
  if (stage_ == Stage::kHead) {
    const Answer answer = answerHead(co_await readHead());
    if (answer == Answer::kEnd) co_return false;
    stage_ = answer == Answer::kRefused ? Stage::kError : Stage::kAfterHandler;
  }
  BodyResult body = BodyResult::kDone;
  ErrorCode sent;
  switch (stage_) {
    case Stage::kHead:
      co_return false;
    case Stage::kError:
      co_await sendError(refusal_);
      co_return false;
    case Stage::kClose:
      co_await closeGracefully();
      co_return false;
    case Stage::kRest:
      sent = co_await SendRest(socket_, x_->response, x_->scratch);
      break;
    case Stage::kAfterHandler:
      if (x_->response.HasOffloaded()) {
        // The offloaded job watches the socket for the peer's close through Asio.
        stopWatch();
        co_await RunOffloaded(x_->response, socket_);
        startWatch();
      }
      if (!x_->Parser().Done()) body = drainable() ? co_await drainBody() : BodyResult::kUnread;
      if (body == BodyResult::kBroken) co_return false;
      finishResponse(body != BodyResult::kDone, true);
      [[fallthrough]];
    case Stage::kSend:
      sent = co_await SendResponse(socket_, x_->response);
      break;
  }
  if (sent) {
    x_->response.Release();
    co_return false;
  }
  switch (afterResponse(body)) {
    case Step::kNext:
      co_return true;
    case Step::kAsync:
      co_await closeGracefully();
      co_return false;
    default:
      co_return false;
  }
}

}  // namespace platform::http_server
