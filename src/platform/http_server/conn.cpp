#include "platform/http_server/conn.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <new>
#include <optional>

#include "platform/http/request.h"
#include "platform/http/request_target.h"
#include "platform/http_server/head_parser.h"
#include "platform/http_server/offload.h"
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

bool isDigits(std::string_view s) { return !s.empty() && s.size() <= 3 && text::AllAsciiDigits(s); }

}  // namespace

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

// The completion of a parked connection's wait. It owns the connection, so that a loop
// destroyed while the wait is pending frees it, and it allocates the wait in the
// connection's own room. Asio frees that memory before it calls or destroys the handler,
// so the connection outlives it on every path.
struct Conn::Readable {
  template <class T>
  struct Allocator {
    using value_type = T;
    Conn* conn;

    explicit Allocator(Conn* c) : conn(c) {}
    template <class U>
    explicit Allocator(const Allocator<U>& other) : conn(other.conn) {}

    T* allocate(size_t n) {
      const size_t bytes = n * sizeof(T);
      if (!conn->wait_room_taken_ && bytes <= conn->wait_room_.size() &&
          alignof(T) <= alignof(std::max_align_t)) {
        conn->wait_room_taken_ = true;
        return reinterpret_cast<T*>(conn->wait_room_.data());
      }
      return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) {
      if (reinterpret_cast<std::byte*>(p) == conn->wait_room_.data()) {
        conn->wait_room_taken_ = false;
      } else {
        std::allocator<T>().deallocate(p, n);
      }
    }
    template <class U>
    bool operator==(const Allocator<U>& other) const {
      return conn == other.conn;
    }
  };
  using allocator_type = Allocator<void>;
  allocator_type get_allocator() const noexcept { return allocator_type(conn.get()); }

  std::unique_ptr<Conn> conn;

  void operator()(const ErrorCode& ec) {
    // An error is the socket closed under the wait, by the graceful shutdown.
    if (ec) {
      conn->finish(nullptr);
      return;
    }
    spawn(std::move(conn));
  }
};

void Conn::Start(std::unique_ptr<Conn> conn) {
  ErrorCode ec;
  conn->socket_.native_non_blocking(true, ec);
  if (ec) return;
  // Most clients send their request with or right after the handshake: a read is tried
  // before the connection parks.
  spawn(std::move(conn));
}

// Out of memory, the connection goes with the handler that owned it, and its destruction
// closes and reports it; nothing escapes into the loop.
void Conn::spawn(std::unique_ptr<Conn> conn) {
  try {
    Conn& c = *conn;
    // The connection is owned by the completion handler, which runs last.
    asio::co_spawn(c.socket_.get_executor(), c.serve(),
                   [conn = std::move(conn)](const std::exception_ptr& e, bool waiting) mutable {
                     if (e || !waiting) {
                       conn->finish(e);
                     } else {
                       park(std::move(conn));
                     }
                   });
  } catch (const std::bad_alloc&) {
  }
}

void Conn::park(std::unique_ptr<Conn> conn) {
  try {
    Socket& socket = conn->socket_;
    // A wait holds no buffer: serve reads the bytes once they are there. Arming it costs
    // one system call (epoll_ctl), as the read that would fail in its place did.
    socket.async_wait(Socket::wait_read, Readable{std::move(conn)});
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

Task<ErrorCode> Conn::readMore() {
  beast::flat_buffer& buffer = x_->buffer;
  const size_t room = buffer.max_size() - buffer.size();
  if (room == 0) co_return ErrorCode(beast::http::error::buffer_overflow);
  size_t want = buffer.capacity() - buffer.size();
  if (want < 4096) want = kReadChunk;
  turn_ = 0;
  auto [ec, n] = co_await socket_.async_read_some(buffer.prepare(std::min(want, room)), kUse);
  if (!ec) buffer.commit(n);
  co_return ec;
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

Task<Conn::HeadResult> Conn::readHead(HeadParser& parser, bool& took_bytes) {
  beast::flat_buffer& buffer = x_->buffer;
  parser.eager(false);
  parser.body_limit(boost::none);
  size_t consumed = 0;  // bytes of this head already taken out of the buffer
  bool version_error = false;
  for (;;) {
    if (buffer.size() > 0) took_bytes = true;
    if (version_error) {
      bool need_more = false;
      const HeadResult r = classifyVersionError(need_more);
      if (!need_more) co_return r;
    } else if (buffer.size() > 0) {
      if (!parser.got_some()) {
        // Blank lines before a request line are tolerated.
        const auto* p = static_cast<const char*>(buffer.data().data());
        size_t blank = 0;
        while (blank < buffer.size() && (p[blank] == '\r' || p[blank] == '\n')) ++blank;
        buffer.consume(blank);
        consumed += blank;
      }
      if (consumed >= kMaxHeadBytes) co_return HeadResult::kTooLarge;
      if (buffer.size() > 0) {
        parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes - consumed));
        beast::error_code ec;
        const size_t n = parser.put(buffer.data(), ec);
        buffer.consume(n);
        consumed += n;
        if (!ec && parser.is_header_done()) co_return HeadResult::kOk;
        if (ec == beast::http::error::header_limit) co_return HeadResult::kTooLarge;
        if (ec == beast::http::error::bad_version) {
          version_error = true;
          continue;
        }
        if (ec && ec != beast::http::error::need_more) co_return HeadResult::kBad;
        if (consumed >= kMaxHeadBytes) co_return HeadResult::kTooLarge;
      }
    }
    if (const ErrorCode ec = co_await readMore()) {
      if (ec == beast::http::error::buffer_overflow) co_return HeadResult::kBad;
      co_return took_bytes ? HeadResult::kBroken : HeadResult::kQuiet;
    }
  }
}

Task<Conn::BodyResult> Conn::drainBody(HeadParser& parser) {
  beast::flat_buffer& buffer = x_->buffer;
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

Task<bool> Conn::serve() {
  // co_spawn posts the completion of a coroutine that never waited, so that it cannot run
  // inside co_spawn's caller. Here the caller is a completed wait or Start, and the
  // completion only parks or ends the connection, which is safe there, while the post
  // would cost the loop another epoll_wait for every request served without a wait.
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
  if (!x_) {
    // Woken by readability, or new: the bytes go straight into an exchange's buffer. A
    // plain read: through Asio, a read that completes at once is queued behind the
    // loop's poll, one more epoll_wait a request.
    x_ = TakeExchange();
    beast::flat_buffer& buffer = x_->buffer;
    const auto room = buffer.prepare(kReadChunk);
    const ssize_t n = ::recv(socket_.native_handle(), room.data(), room.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      GiveExchange(std::move(x_));
      co_return true;
    }
    if (n <= 0) co_return false;
    buffer.commit(static_cast<size_t>(n));
    turn_ = 0;
  }
  for (;;) {
    if (!co_await serveRequest()) co_return false;
    if (!x_) co_return true;
    if (++turn_ >= kRequestsPerTurn) {
      turn_ = 0;
      // The loop polls its sockets between the handlers queued ahead of the first post,
      // and queues those found ready behind it; the second post lets them run first.
      co_await asio::post(socket_.get_executor(), kUse);
      co_await asio::post(socket_.get_executor(), kUse);
    }
  }
}

Task<bool> Conn::serveRequest() {
  Exchange& x = *x_;
  TrimRequestStorage(x);
  x.header.Clear();
  x.method.clear();
  x.target.clear();
  std::optional<HeadParser> parser;
  parser.emplace(x.method, x.target, x.header, kMaxDrainBytes);

  bool took_bytes = false;
  const HeadResult head = co_await readHead(*parser, took_bytes);
  if (head == HeadResult::kQuiet) co_return false;
  registry_.Report(*this, id_, ConnState::kActive);
  switch (head) {
    case HeadResult::kOk:
      break;
    case HeadResult::kTooLarge:
      co_await sendError("431 Request Header Fields Too Large");
      co_return false;
    case HeadResult::kBadVersion:
      co_await sendError("505 HTTP Version Not Supported");
      co_return false;
    case HeadResult::kBad:
      co_await sendError("400 Bad Request");
      co_return false;
    default:
      co_return false;
  }

  const int minor = parser->Version() % 10;
  if (minor == 1 && parser->HasUnknownCoding()) {
    // No transfer coding but chunked is decoded, so the body could not be read.
    co_await sendError("501 Not Implemented");
    co_return false;
  }
  // HTTP/1.0 has no Transfer-Encoding, so a proxy of that version in front may have
  // framed the body by other means: what follows it could pass for another request.
  const bool bad_framing = parser->HasTransferEncoding() && (minor == 0 || !parser->chunked());
  const bool bad_host = parser->HostFields() > 1 || (minor == 1 && parser->HostFields() == 0) ||
                        (parser->HostFields() == 1 && !ValidHost(x.header.Get("Host")));
  RequestTarget target;
  if (bad_framing || bad_host || !ParseRequestTarget(x.target, target, x.path_storage, x.scratch)) {
    co_await sendError("400 Bad Request");
    co_return false;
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
  response.Reset(x.method == "HEAD", minor, parser->keep_alive());
  if (x.method == "OPTIONS" && x.target == "*") {
    response.Headers().Set("Content-Length", "0");
    response.WriteHeader(200);
  } else if (!runHandler(req)) {
    co_return false;
  }
  co_await RunOffloaded(response, socket_);

  // The handler did not read the body: drop it so that the next request head is found,
  // unless there is too much of it or the client waits to be asked for it.
  BodyResult body = BodyResult::kDone;
  if (!parser->is_done()) {
    const auto length = parser->content_length();
    if (parser->ExpectsContinue() || (length && *length > kMaxDrainBytes + x.buffer.size())) {
      body = BodyResult::kUnread;
    } else {
      body = co_await drainBody(*parser);
    }
  }
  if (body == BodyResult::kBroken) co_return false;

  response.Finish(body != BodyResult::kDone || registry_.ShuttingDown());
  // The request is done with; a long send to a slow reader need not hold its storage.
  TrimRequestStorage(x);
  const ErrorCode sent = co_await SendResponse(socket_, response);
  const bool keep = response.KeepAlive();
  response.Release();
  if (sent) co_return false;
  if (!keep) {
    if (body != BodyResult::kDone || x.buffer.size() > 0) co_await closeGracefully();
    co_return false;
  }
  registry_.Report(*this, id_, ConnState::kIdle);
  // Bytes of a pipelined request are parsed at once; without them the connection is
  // parked holding no exchange.
  if (x.buffer.size() == 0) GiveExchange(std::move(x_));
  co_return true;
}

}  // namespace platform::http
