#include "platform/http_server/conn.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "platform/http/request.h"
#include "platform/http/request_target.h"
#include "platform/http_server/head_parser.h"
#include "platform/http_server/offload.h"
#include "platform/http_server/reactor_access.h"
#include "platform/http_server/transmit.h"
#include "platform/logging/log.h"
#include "platform/memory/policy.h"
#include "platform/text/ascii.h"
#include "platform/text/decimal.h"
#include "platform/text/quote.h"

namespace platform::http {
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

bool isDigits(std::string_view s) { return !s.empty() && s.size() <= 3 && text::AllAsciiDigits(s); }

}  // namespace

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
  explicit Watch(Conn* c) : reactor_op(ErrorCode(), &Watch::perform, &Watch::complete), conn(c) {}

  Conn* conn;                   // null once the connection has gone
  std::unique_ptr<Conn> owned;  // the connection while it is parked

  // Queues the watch on the socket. Asio runs it at once, as a speculative read, and
  // since it reads nothing it is queued without a system call.
  void Arm() {
    auto& impl = SocketAccess::Implementation(conn->socket_);
    auto& reactor = asio::use_service<asio::detail::reactor>(
        asio::query(conn->socket_.get_executor(), asio::execution::context));
    ec_ = ErrorCode();
    cancellation_key_ = this;
    reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, this, false,
                     true);
  }

  // Takes the watch off the socket; its completion, with an error, frees it.
  void Cancel() {
    auto& impl = SocketAccess::Implementation(conn->socket_);
    auto& reactor = asio::use_service<asio::detail::reactor>(
        asio::query(conn->socket_.get_executor(), asio::execution::context));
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

Conn::Conn(ConnRegistry& registry, const Handler& handler, ConnId id, Socket socket,
           std::string remote_addr)
    : registry_(registry),
      handler_(handler),
      id_(id),
      socket_(std::move(socket)),
      remote_addr_(std::move(remote_addr)) {
  memory::NoteConnOpened();
}

Conn::~Conn() {
  if (watch_ != nullptr) watch_->conn = nullptr;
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
  ErrorCode ec;
  conn->socket_.native_non_blocking(true, ec);
  if (ec) return;
  // On the connection's own loop, where its watch is queued. Most clients send their
  // request with or right after the handshake: a read is tried before the connection parks.
  try {
    const Executor ex = conn->socket_.get_executor();
    asio::post(ex, [conn = std::move(conn)]() mutable {
      conn->startWatch();
      run(std::move(conn));
    });
  } catch (const std::bad_alloc&) {
  }
}

void Conn::startWatch() {
  // Without a watch (out of memory) the connection waits through Asio.
  watch_ = new (std::nothrow) Watch(this);
  if (watch_ != nullptr) watch_->Arm();
  // Bytes that came while nothing watched raised no event that was seen.
  readable_ = true;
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

ErrorCode Conn::readNow() {
  beast::flat_buffer& buffer = x_->buffer;
  const size_t room = buffer.max_size() - buffer.size();
  if (room == 0) return beast::http::error::buffer_overflow;
  size_t want = buffer.capacity() - buffer.size();
  if (want < 4096) want = kReadChunk;
  const auto space = buffer.prepare(std::min(want, room));
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), 0);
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
    return ErrorCode(errno, boost::system::system_category());
  }
}

Task<ErrorCode> Conn::readMore() {
  for (;;) {
    co_await waitReadable();
    const ErrorCode ec = readNow();
    if (ec != asio::error::would_block) co_return ec;
  }
}

Conn::HeadResult Conn::classifyVersionError(bool& need_more) const {
  const beast::flat_buffer& buffer = x_->buffer;
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  const size_t eol = data.find('\n');
  need_more = eol == std::string_view::npos && data.size() < kMaxHeadBytes;
  if (eol == std::string_view::npos) return HeadResult::kBad;
  std::string_view line = data.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view version = line.substr(line.rfind(' ') + 1);
  if (version.substr(0, 5) != "HTTP/") return HeadResult::kBad;
  version.remove_prefix(5);
  const size_t dot = version.find('.');
  if (dot == std::string_view::npos) return HeadResult::kBad;
  const std::string_view major = version.substr(0, dot);
  const std::string_view minor = version.substr(dot + 1);
  if (!isDigits(major) || !isDigits(minor)) return HeadResult::kBad;
  // A line with a supported version only fails for its form.
  if (major == "1" && (minor == "0" || minor == "1")) return HeadResult::kBad;
  return HeadResult::kBadVersion;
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
    bool need_more = false;
    const HeadResult r = classifyVersionError(need_more);
    return need_more ? HeadResult::kNeedMore : r;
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

Task<void> Conn::sendError(std::string_view status) {
  std::string& reply = x_->scratch;
  reply.assign("HTTP/1.1 ");
  reply.append(status);
  reply.append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  text::AppendDecimal(reply, status.size());
  reply.append("\r\n\r\n");
  reply.append(status);
  if (co_await SendAll(socket_, reply)) co_return;
  co_await closeGracefully();
}

Task<void> Conn::closeGracefully() {
  registry_.MarkClosing(*this);
  ErrorCode ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return;
  // The reads below go through Asio.
  if (watch_ != nullptr) watch_->Cancel();
  // The exchange (a long head may have grown its buffer to a MiB) goes back before the
  // wait, which the peer decides the length of.
  GiveExchange(std::move(x_));
  // Wait for the peer to close its side, reading whatever it still sends, so that the
  // close does not reset the connection under the response not yet read.
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, Executor>
      deadline(socket_.get_executor());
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

bool Conn::runHandler(const Request& req) {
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

std::string_view Conn::answerHead(HeadResult head, bool& end) {
  end = false;
  if (head == HeadResult::kQuiet) {
    end = true;
    return {};
  }
  registry_.Report(*this, id_, ConnState::kActive);
  switch (head) {
    case HeadResult::kOk:
      break;
    case HeadResult::kTooLarge:
      return "431 Request Header Fields Too Large";
    case HeadResult::kBadVersion:
      return "505 HTTP Version Not Supported";
    case HeadResult::kBad:
      return "400 Bad Request";
    default:
      end = true;
      return {};
  }

  Exchange& x = *x_;
  const HeadParser& parser = x.Parser();
  const int minor = parser.Version() % 10;
  // No transfer coding but chunked is decoded, so the body could not be read.
  if (minor == 1 && parser.HasUnknownCoding()) return "501 Not Implemented";
  // HTTP/1.0 has no Transfer-Encoding, so a proxy of that version in front may have
  // framed the body by other means: what follows it could pass for another request.
  const bool bad_framing = parser.HasTransferEncoding() && (minor == 0 || !parser.Chunked());
  const bool bad_host = parser.HostFields() > 1 || (minor == 1 && parser.HostFields() == 0) ||
                        (parser.HostFields() == 1 && !ValidHost(x.header.Get("Host")));
  RequestTarget target;
  if (bad_framing || bad_host || !ParseRequestTarget(x.target, target, x.path_storage, x.scratch)) {
    return "400 Bad Request";
  }

  Request req;
  req.method = x.method;
  req.proto_major = 1;
  req.proto_minor = minor;
  req.request_uri = x.target;
  req.url = target.url;
  req.host = target.host.empty() ? x.header.Get("Host") : target.host;
  req.remote_addr = remote_addr_;
  req.header = &x.header;

  Response& response = x.response;
  response.Reset(x.method == "HEAD", minor, parser.KeepAlive());
  if (x.method == "OPTIONS" && x.target == "*") {
    response.Headers().Set("Content-Length", "0");
    response.WriteHeader(200);
  } else if (!runHandler(req)) {
    end = true;
  }
  return {};
}

bool Conn::needsWaitAfterHandler() const {
  return x_->response.HasOffloaded() || !x_->Parser().Done();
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
  head_result_ = parseHead();
  if (head_result_ == HeadResult::kNeedMore) {
    stage_ = Stage::kHead;
    return Step::kAsync;
  }
  bool end = false;
  error_status_ = answerHead(head_result_, end);
  if (end) return Step::kEnd;
  if (!error_status_.empty()) {
    stage_ = Stage::kError;
    return Step::kAsync;
  }
  if (needsWaitAfterHandler()) {
    stage_ = Stage::kAfterHandler;
    return Step::kAsync;
  }
  Exchange& x = *x_;
  x.response.Finish(registry_.ShuttingDown());
  // The request is done with; a long send to a slow reader need not hold its storage.
  if (x.head_consumed > kUntrimmedHead) TrimRequestStorage(x);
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
  registry_.Report(*this, id_, ConnState::kIdle);
  // A kept connection reads on after short reads from here on; a connection that serves
  // one request does without the system call this costs.
  if (!close_reported_ && watch_ != nullptr) close_reported_ = ReportPeerClose(socket_);
  // Bytes of a pipelined request are parsed at once; without them the connection reads
  // into the same exchange, and parks holding none once the socket has nothing.
  return Step::kNext;
}

Task<bool> Conn::serveRest() {
  // co_spawn posts the completion of a coroutine that never waited, so that it cannot run
  // inside co_spawn's caller. Here the caller is run, and the completion only goes back
  // to run or ends the connection, which is safe there, while the post would cost the
  // loop another epoll_wait.
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
  BodyResult body = BodyResult::kDone;
  ErrorCode sent;
  switch (stage_) {
    case Stage::kHead: {
      head_result_ = co_await readHead();
      bool end = false;
      error_status_ = answerHead(head_result_, end);
      if (end) co_return false;
      if (error_status_.empty()) {
        stage_ = Stage::kAfterHandler;
        break;
      }
      stage_ = Stage::kError;
      break;
    }
    default:
      break;
  }
  switch (stage_) {
    case Stage::kHead:
      co_return false;
    case Stage::kError:
      co_await sendError(error_status_);
      co_return false;
    case Stage::kClose:
      co_await closeGracefully();
      co_return false;
    case Stage::kRest:
      sent = co_await SendRest(socket_, x_->response, x_->scratch);
      break;
    case Stage::kAfterHandler:
    case Stage::kSend: {
      Exchange& x = *x_;
      if (stage_ == Stage::kAfterHandler) {
        if (x.response.HasOffloaded()) {
          // The offloaded job watches the socket for the peer's close through Asio.
          if (watch_ != nullptr) watch_->Cancel();
          co_await RunOffloaded(x.response, socket_);
          startWatch();
        }
        // The handler did not read the body: drop it so that the next request head is
        // found, unless there is too much of it or the client waits to be asked for it.
        HeadParser& parser = x.Parser();
        if (!parser.Done()) {
          const auto length = parser.ContentLength();
          if (parser.ExpectsContinue() || (length && *length > kMaxDrainBytes + x.buffer.size())) {
            body = BodyResult::kUnread;
          } else {
            body = co_await drainBody();
          }
        }
        if (body == BodyResult::kBroken) co_return false;
        x.response.Finish(body != BodyResult::kDone || registry_.ShuttingDown());
        // The request is done with; a long send to a slow reader need not hold its storage.
        TrimRequestStorage(x);
      }
      sent = co_await SendResponse(socket_, x.response);
      break;
    }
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

}  // namespace platform::http
