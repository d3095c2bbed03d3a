/*
 * Runs a connection as one coroutine that takes requests strictly in turn: read a head, run the
 * handler, drop the unread body, send the response. The stages share buffer_, so bytes that a head
 * or a dropped body leaves there are the start of the next request and must survive until then.
 * Each stage reports how it ended, and that decides between going on, answering with an error and
 * closing without an answer. Serve owns the connection throughout and takes it out of the registry
 * at the end.
 */
#include "platform/http/conn.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <exception>
#include <optional>

#include "platform/http/head_parser.h"
#include "platform/http/request.h"
#include "platform/http/request_target.h"
#include "platform/http/transmit.h"
#include "platform/logging/log.h"
#include "platform/text/quote.h"

namespace platform::http {
namespace {

namespace beast = boost::beast;

constexpr size_t kReadChunk = 16 << 10;
// Buffers that grew past these sizes for one request are given back before the next.
constexpr size_t kKeepBufferCapacity = 64 << 10;
constexpr size_t kKeepHeaderFields = 128;
// Bytes read and dropped after the last response before the connection is closed, so
// that a peer still sending gets the response before the close resets the connection.
constexpr size_t kMaxLingerBytes = 1 << 20;

// The limit of three digits applies to each half of a version number, so a longer run of digits
// counts as malformed and not as an unsupported version.
bool isDigits(std::string_view s) {
  return !s.empty() && s.size() <= 3 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Conn::Conn(ConnRegistry& registry, const Handler& handler, ConnId id, Socket socket,
           std::string remote_addr)
    : registry_(registry),
      handler_(handler),
      id_(id),
      socket_(std::move(socket)),
      remote_addr_(std::move(remote_addr)),
      buffer_(kMaxHeadBytes + kReadChunk) {}

void Conn::closeSocket() {
  ErrorCode ec;
  socket_.close(ec);
}

void Conn::PostShutdownClose(std::time_t now) {
  // The state may change before the close runs; the registry is asked again on the
  // connection's own thread, where it cannot.
  asio::post(socket_.get_executor(), [&registry = registry_, id = id_, now] {
    // The lambda holds the id and not this, because the connection may be destroyed before it
    // runs; on a null answer there is nothing to close.
    if (ShutdownClosable* c = registry.Closable(id, now)) static_cast<Conn*>(c)->closeSocket();
  });
}

Task<void> Conn::Serve(std::unique_ptr<Conn> conn) {
  try {
    co_await conn->serve();
  } catch (const std::exception& e) {
    logging::Print("http: panic serving " + conn->remote_addr_ + ": " + e.what() +
                   "\nwhile serving the connection");
  } catch (...) {
    logging::Print("http: panic serving " + conn->remote_addr_ +
                   ": unknown exception\nwhile serving the connection");
  }
  // Reached after a normal end and after an exception alike. The coroutine's parameter still owns
  // the connection here, so its id can be read for Remove.
  conn->closeSocket();
  conn->registry_.Remove(conn->id_);
}

Task<ErrorCode> Conn::readMore() {
  const size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) co_return ErrorCode(beast::http::error::buffer_overflow);
  // Fills the capacity already there, and asks for a full chunk when less than 4096 bytes of it
  // are free: a buffer of 16384 bytes holding 13000 has 3384 left and therefore grows. The read is
  // cut to the room below the maximum size, beyond which prepare would throw.
  size_t want = buffer_.capacity() - buffer_.size();
  if (want < 4096) want = kReadChunk;
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(std::min(want, room)), kUse);
  if (!ec) buffer_.commit(n);
  co_return ec;
}

Conn::HeadResult Conn::classifyVersionError(bool& need_more) const {
  const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const size_t eol = data.find('\n');
  // The version stands at the end of the request line, so nothing can be decided before the
  // newline has arrived. While need_more is set, the caller ignores the result and reads on.
  need_more = eol == std::string_view::npos && data.size() < kMaxHeadBytes;
  if (eol == std::string_view::npos) return HeadResult::kBad;
  std::string_view line = data.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Without a space, rfind gives npos and adding 1 wraps to 0, so the whole line is tested as the
  // version. "GET / HTTP/2.0" ends as kBadVersion, "GET / HTTP/1.x" as kBad.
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
  // Makes the parser stop at the end of the head, so that the body stays in the buffer until the
  // handler has run.
  parser.eager(false);
  // Beast's default limit would fail a head that announces a large body; serve looks at the length
  // itself, after the handler.
  parser.body_limit(boost::none);
  size_t consumed = 0;  // bytes of this head already taken out of the buffer
  bool version_error = false;
  for (;;) {
    if (buffer_.size() > 0) took_bytes = true;
    if (version_error) {
      bool need_more = false;
      const HeadResult r = classifyVersionError(need_more);
      if (!need_more) co_return r;
    } else if (buffer_.size() > 0) {
      if (!parser.got_some()) {
        // Blank lines before a request line are tolerated.
        const auto* p = static_cast<const char*>(buffer_.data().data());
        size_t blank = 0;
        while (blank < buffer_.size() && (p[blank] == '\r' || p[blank] == '\n')) ++blank;
        buffer_.consume(blank);
        consumed += blank;
      }
      if (consumed >= kMaxHeadBytes) co_return HeadResult::kTooLarge;
      if (buffer_.size() > 0) {
        // Blank lines and earlier pieces count toward the head's limit, so the parser is given
        // only what is left of it.
        parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes - consumed));
        beast::error_code ec;
        const size_t n = parser.put(buffer_.data(), ec);
        buffer_.consume(n);
        consumed += n;
        if (!ec && parser.is_header_done()) co_return HeadResult::kOk;
        if (ec == beast::http::error::header_limit) co_return HeadResult::kTooLarge;
        if (ec == beast::http::error::bad_version) {
          // The parser has failed and is not fed again; from here on the loop only gathers the
          // rest of the line for classifyVersionError.
          version_error = true;
          continue;
        }
        if (ec && ec != beast::http::error::need_more) co_return HeadResult::kBad;
        if (consumed >= kMaxHeadBytes) co_return HeadResult::kTooLarge;
      }
    }
    if (const ErrorCode ec = co_await readMore()) {
      // A full buffer is not a lost connection, so the peer still gets an answer. A read that
      // fails before any byte came is the ordinary end of an idle connection.
      if (ec == beast::http::error::buffer_overflow) co_return HeadResult::kBad;
      co_return took_bytes ? HeadResult::kBroken : HeadResult::kQuiet;
    }
  }
}

Task<Conn::BodyResult> Conn::drainBody(HeadParser& parser) {
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const size_t n = parser.put(buffer_.data(), ec);
      buffer_.consume(n);
      if (parser.is_done()) co_return BodyResult::kDone;
      if (ec && ec != beast::http::error::need_more) co_return BodyResult::kUnread;
      // The parser may stop early with input left over, so it is called again as long as it makes
      // progress; only then is more read.
      if (!ec && n > 0) continue;
    }
    if (const ErrorCode ec = co_await readMore()) {
      // kUnread still lets the response go out before the connection closes, whereas after kBroken
      // serve returns without sending it.
      co_return ec == beast::http::error::buffer_overflow ? BodyResult::kUnread
                                                          : BodyResult::kBroken;
    }
  }
}

Task<void> Conn::sendError(std::string_view status) {
  std::string& reply = scratch_;
  reply.assign("HTTP/1.1 ");
  reply.append(status);
  reply.append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  char digits[24];
  // The body is the status text itself, so "400 Bad Request" announces 15 bytes. A 64-bit length
  // has at most 20 digits, which fit in the array.
  reply.append(digits, std::to_chars(digits, digits + sizeof digits, status.size()).ptr);
  reply.append("\r\n\r\n");
  reply.append(status);
  if (co_await SendAll(socket_, reply)) co_return;
  co_await closeGracefully();
}

Task<void> Conn::closeGracefully() {
  registry_.MarkClosing(id_);
  ErrorCode ec;
  // Closes only the sending side: the peer sees the end of the response while its own bytes can
  // still be received.
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return;
  // Wait for the peer to close its side, reading whatever it still sends, so that the
  // close does not reset the connection under the response not yet read.
  buffer_.clear();
  size_t dropped = 0;
  while (dropped < kMaxLingerBytes) {
    // The bytes are never committed, so each read overwrites the last one and the buffer does not
    // grow. Full chunks reach the limit after 64 reads.
    auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kUse);
    if (rec) break;
    dropped += n;
  }
}

bool Conn::runHandler(const Request& req) {
  std::string what;
  try {
    handler_.ServeHTTP(response_, req);
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logging::Print("http: panic serving " + remote_addr_ + ": " + what + "\nin the handler for " +
                 method_ + " " + text::Quote(target_));
  return false;
}

Task<void> Conn::serve() {
  ErrorCode ec;
  // Puts the descriptor itself into non-blocking mode, so that a system call made directly on it
  // returns instead of holding up the thread.
  socket_.native_non_blocking(true, ec);
  if (ec) co_return;

  for (;;) {
    if (header_.Size() > kKeepHeaderFields) header_ = Header();
    header_.Clear();
    method_.clear();
    target_.clear();
    // A parser reads a single message, so each request gets a new one.
    std::optional<HeadParser> parser;
    parser.emplace(method_, target_, header_, kMaxDrainBytes);

    bool took_bytes = false;
    const HeadResult head = co_await readHead(*parser, took_bytes);
    if (head == HeadResult::kQuiet) co_return;
    // Comes after the check for kQuiet, so that a peer that leaves without sending anything is not
    // reported as active.
    registry_.Report(id_, ConnState::kActive);
    switch (head) {
      case HeadResult::kOk:
        break;
      case HeadResult::kTooLarge:
        co_await sendError("431 Request Header Fields Too Large");
        co_return;
      case HeadResult::kBadVersion:
        co_await sendError("505 HTTP Version Not Supported");
        co_return;
      case HeadResult::kBad:
        co_await sendError("400 Bad Request");
        co_return;
      default:
        co_return;
    }

    const int minor = parser->Version() % 10;
    // Without chunked framing a Transfer-Encoding does not tell where the request body ends, so
    // the next head could not be found.
    const bool bad_framing = parser->HasTransferEncoding() && !parser->chunked();
    // HTTP/1.1 requires exactly one Host field; a 1.0 request may go without.
    const bool bad_host = parser->HostFields() > 1 || (minor == 1 && parser->HostFields() == 0);
    RequestTarget target;
    if (bad_framing || bad_host || !ParseRequestTarget(target_, target, path_storage_, scratch_)) {
      co_await sendError("400 Bad Request");
      co_return;
    }

    Request req;
    req.method = method_;
    req.proto_major = 1;
    req.proto_minor = minor;
    req.request_uri = target_;
    req.url = target.url;
    // A host in the request target wins over the Host field.
    req.host = target.host.empty() ? header_.Get("Host") : target.host;
    req.remote_addr = remote_addr_;
    req.header = &header_;

    response_.Reset(method_ == "HEAD", minor, parser->keep_alive());
    if (method_ == "OPTIONS" && target_ == "*") {
      response_.Headers().Set("Content-Length", "0");
      response_.WriteHeader(200);
    } else if (!runHandler(req)) {
      // After an exception the half-built response is dropped and the connection closes without an
      // answer.
      co_return;
    }

    // The handler did not read the body: drop it so that the next request head is found,
    // unless there is too much of it or the client waits to be asked for it.
    BodyResult body = BodyResult::kDone;
    if (!parser->is_done()) {
      const auto length = parser->content_length();
      // Bytes already in the buffer cost no read and are allowed on top of the limit: with 40000
      // buffered, a body of 300000 is under 302144 and is drained, but with an empty buffer it is
      // left unread.
      if (parser->ExpectsContinue() || (length && *length > kMaxDrainBytes + buffer_.size())) {
        body = BodyResult::kUnread;
      } else {
        body = co_await drainBody(*parser);
      }
    }
    if (body == BodyResult::kBroken) co_return;

    // An unread body would be taken for the next request head, so the connection cannot be kept
    // after one.
    response_.Finish(body != BodyResult::kDone || registry_.ShuttingDown());
    const ErrorCode sent = co_await SendResponse(socket_, response_);
    const bool keep = response_.KeepAlive();
    response_.Release();
    if (sent) co_return;
    if (!keep) {
      // Closing a socket with input unread can reset the connection and cost the peer its
      // response, hence the slower close when input is left.
      if (body != BodyResult::kDone || buffer_.size() > 0) co_await closeGracefully();
      co_return;
    }
    registry_.Report(id_, ConnState::kIdle);
    // Bytes left here belong to a request that has already begun to arrive, so the buffer is
    // shrunk only when empty.
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBufferCapacity) buffer_.shrink_to_fit();
  }
}

}  // namespace platform::http
