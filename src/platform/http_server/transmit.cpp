#include "platform/http_server/transmit.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <span>
#include <string>
#include <system_error>
#include <tuple>

#include "platform/fs/syscall.h"
#include "platform/http_server/boost_error.h"

namespace platform::http_server {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// One sendfile call moves at most this much, so that one large file does not hold the
// event loop for long.
constexpr uint64_t kSendFileStep = 4 << 20;

// A response whose reader keeps up never finds the socket full, and would hold its event
// loop, and every other connection on it, until its last byte. It gives the loop back
// after this many stream pieces or sendfile steps, or this much time, whichever comes
// first. A 32 KiB piece of a multipart body of one-byte parts took from 0.05 ms (parts
// that share their reads) to 0.5 ms (scattered parts, a pread each) to make.
constexpr int kPiecesPerTurn = 16;
constexpr std::chrono::steady_clock::duration kTurnTime = std::chrono::milliseconds(2);

// How far a non-blocking send got.
enum class Step { kDone, kBlocked, kFailed, kStepped };

// What a response has sent since it last let the event loop run other work.
class Turn {
 public:
  // Counts one more piece or step; reports whether the turn is used up. The turn's time
  // runs from its first piece, so that a response of memory alone, as every small file's
  // is, never reads the clock.
  bool Used() {
    const auto now = std::chrono::steady_clock::now();
    if (pieces_++ == 0) {
      start_ = now;
      return false;
    }
    return pieces_ > kPiecesPerTurn || now - start_ >= kTurnTime;
  }

  // Starts a new turn once the loop has run other work.
  void Restart() { pieces_ = 0; }

 private:
  int pieces_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Pieces of memory collected for one gather write.
class Gather {
 public:
  static constexpr size_t kMaxPieces = 16;

  // Reports whether a chunk of three pieces and one more piece no longer fit.
  bool Full() const { return count_ + 4 > kMaxPieces; }

  void Add(std::string_view piece) {
    if (piece.empty()) return;
    iov_[count_].iov_base = const_cast<char*>(piece.data());
    iov_[count_].iov_len = piece.size();
    ++count_;
  }

  void AddChunkSize(uint64_t size) {
    char* text = sizes_[sizes_used_++].data();
    const auto res = std::to_chars(text, text + 16, size, 16);
    res.ptr[0] = '\r';
    res.ptr[1] = '\n';
    Add(std::string_view(text, static_cast<size_t>(res.ptr + 2 - text)));
  }

  // Sends as many pieces as the socket takes without blocking; kDone once all have gone,
  // when the gather is empty again. MSG_MORE tells the kernel that more data follows at
  // once, so that a head and the body after it can share a segment. On kFailed, `ec`
  // holds the reason.
  Step Send(int fd, bool more, ErrorCode& ec) {
    while (sent_ < count_) {
      msghdr msg{};
      msg.msg_iov = iov_.data() + sent_;
      msg.msg_iovlen = count_ - sent_;
      const ssize_t n = fs::sys::SendMsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kBlocked;
        ec = BoostCode(errno);
        return Step::kFailed;
      }
      auto done = static_cast<size_t>(n);
      while (sent_ < count_ && done >= iov_[sent_].iov_len) {
        done -= iov_[sent_].iov_len;
        ++sent_;
      }
      if (sent_ < count_) {
        iov_[sent_].iov_base = static_cast<char*>(iov_[sent_].iov_base) + done;
        iov_[sent_].iov_len -= done;
      }
    }
    count_ = 0;
    sent_ = 0;
    sizes_used_ = 0;
    return Step::kDone;
  }

 private:
  std::array<iovec, kMaxPieces> iov_{};
  size_t count_ = 0;
  size_t sent_ = 0;  // pieces already gone
  // A chunk size is at most 16 hex digits and CRLF; a gather holds at most one for every
  // three pieces, and one for a file segment.
  std::array<std::array<char, 18>, kMaxPieces / 3 + 1> sizes_{};
  size_t sizes_used_ = 0;
};

// Sends file bytes from `offset` on as far as the socket takes them without blocking, at
// most kSendFileStep of them, advancing `offset` and `length`; kDone once `length` is 0,
// kStepped when a whole step has gone and more is left.
Step sendFileSome(int fd, int file, uint64_t& offset, uint64_t& length, ErrorCode& ec) {
  uint64_t step = kSendFileStep;
  while (length > 0) {
    if (step == 0) return Step::kStepped;
    auto off = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(fd, file, &off, std::min(length, step));
    if (n > 0) {
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
      step -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kBlocked;
    // The file is shorter than the response promised; the framing cannot be kept.
    ec = BoostCode(n == 0 ? EIO : errno);
    return Step::kFailed;
  }
  return Step::kDone;
}

// Has the close of the connection reset it rather than end it in order: a body that ends
// short of its framing must not pass for a whole one, which a body delimited by the close
// (HTTP/1.0) would, and a client that sees the reset knows the transfer failed.
void resetOnClose(int fd) {
  const linger reset{.l_onoff = 1, .l_linger = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Tells the handler that asked for it why the response failed, and returns `ec`.
ErrorCode failed(const http::Response& response, const ErrorCode& ec) {
  response.ReportSendFailure(BoostError("write", ec));
  return ec;
}

// Reports whether TrySendResponse can send `response`, and calls `piece` with each of its
// pieces of memory in order when it can.
template <class F>
bool eachQuickPiece(const http::Response& response, F piece) {
  const auto framing = response.BodyFraming();
  if (framing != http::Response::Framing::kLength && framing != http::Response::Framing::kNone)
    return false;
  const std::span<const http::Response::Segment> segments =
      framing == http::Response::Framing::kNone ? std::span<const http::Response::Segment>()
                                                : response.Segments();
  // The head and the segments fit one gather.
  if (segments.size() + 1 > Gather::kMaxPieces) return false;
  for (const http::Response::Segment& seg : segments) {
    if (!seg.InMemory()) return false;
  }
  piece(response.Head());
  for (const http::Response::Segment& seg : segments) piece(response.Memory(seg));
  return true;
}

}  // namespace

QuickSend TrySendResponse(int fd, const http::Response& response, size_t& sent, ErrorCode& ec) {
  sent = 0;
  // Left uninitialised, as only the entries filled in are read: zeroing all of them cost
  // more than the rest of the gather.
  std::array<iovec, Gather::kMaxPieces> iov;
  size_t count = 0;
  size_t total = 0;
  if (!eachQuickPiece(response, [&](std::string_view piece) {
        if (piece.empty()) return;
        iov[count].iov_base = const_cast<char*>(piece.data());
        iov[count].iov_len = piece.size();
        ++count;
        total += piece.size();
      })) {
    return QuickSend::kUnfit;
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = fs::sys::SendMsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return QuickSend::kBlocked;
      ec = BoostCode(errno);
      (void)failed(response, ec);
      return QuickSend::kFailed;
    }
    sent += static_cast<size_t>(n);
    if (sent == total) return QuickSend::kDone;
    // The socket took part of it: what is left goes once the socket has room, from a copy.
    return QuickSend::kBlocked;
  }
}

void AppendUnsent(const http::Response& response, size_t sent, std::string& out) {
  eachQuickPiece(response, [&](std::string_view piece) {
    if (sent >= piece.size()) {
      sent -= piece.size();
      return;
    }
    out.append(piece.substr(sent));
    sent = 0;
  });
}

Task<ErrorCode> SendAll(Socket& socket, std::string_view data) {
  Gather g;
  g.Add(data);
  ErrorCode ec;
  for (Step step; (step = g.Send(socket.native_handle(), false, ec)) != Step::kDone;) {
    if (step == Step::kFailed) co_return ec;
    std::tie(ec) = co_await socket.async_wait(Socket::wait_write, kUse);
    if (ec) co_return ec;
  }
  co_return ErrorCode();
}

Task<ErrorCode> SendRest(Socket& socket, const http::Response& response, std::string_view rest) {
  const ErrorCode ec = co_await SendAll(socket, rest);
  if (ec) co_return failed(response, ec);
  co_return ec;
}

namespace {

// Produces the next piece of `seg`, of which `left` bytes are still to come: the whole file
// slice, or the stream's next piece. False when the stream failed, or when its piece would
// break the framing: no progress, or more than it promised.
bool nextPiece(const http::Response::Segment& seg, uint64_t left, http::BodyStream::Piece& piece) {
  piece = http::BodyStream::Piece{.bytes = {},
                                  .file = seg.file.Get(),
                                  .file_offset = seg.offset,
                                  .file_length = seg.length,
                                  .last = true};
  if (seg.stream) {
    Result<http::BodyStream::Piece> produced = seg.stream->Next();
    if (!produced) return false;
    piece = *produced;
  }
  return !(!piece.last && piece.bytes.empty() && piece.file_length == 0) &&
         piece.bytes.size() <= left && piece.file_length <= left - piece.bytes.size();
}

// Sends a segment that is not in memory: a file slice as a stream of one piece, a
// stream's pieces one by one, since producing the next reuses the buffer of the one
// before. What `g` holds goes first; the last piece of memory stays in `g`, to go out
// with what follows it. `more_after` tells whether anything follows the segment.
Task<ErrorCode> sendPieces(Socket& socket, const http::Response& response,
                           const http::Response::Segment& seg, bool more_after, Gather& g,
                           Turn& turn) {
  const int fd = socket.native_handle();
  ErrorCode ec;
  uint64_t left = seg.length;
  for (bool last = false; !last;) {
    if (turn.Used()) {
      co_await asio::post(socket.get_executor(), kUse);
      turn.Restart();
    }
    http::BodyStream::Piece piece;
    if (!nextPiece(seg, left, piece)) {
      resetOnClose(fd);
      co_return failed(response, BoostCode(EIO));
    }
    last = piece.last;
    left -= piece.bytes.size() + piece.file_length;
    g.Add(piece.bytes);
    // The last piece of memory stays valid without another call of Next.
    if (last && piece.file_length == 0 && !g.Full()) break;
    // What goes before a file slice is held back for it (MSG_MORE), so that the head shares
    // the slice's first segment on the wire. A head sent alone costs the client a wake-up
    // and a read of its own, and leaves the socket to send most of a long file as the
    // client's acknowledgements come, in the client's time: 256 KiB at 64 connections went
    // from 8.8k to 12.4k requests a second with the head held back, and p99 from 8.4 to
    // 6.8 ms, though the server's own CPU a request rose from 69 to 93 us.
    const bool more = piece.file_length > 0 || !last || more_after;
    for (Step step; (step = g.Send(fd, more, ec)) != Step::kDone;) {
      if (step == Step::kFailed) co_return failed(response, ec);
      std::tie(ec) = co_await socket.async_wait(Socket::wait_write, kUse);
      if (ec) co_return failed(response, ec);
      turn.Restart();
    }
    uint64_t offset = piece.file_offset;
    uint64_t length = piece.file_length;
    for (Step step; (step = sendFileSome(fd, piece.file, offset, length, ec)) != Step::kDone;) {
      if (step == Step::kFailed) {
        // A file that turned out shorter than its segment.
        if (ec.value() == EIO) resetOnClose(fd);
        co_return failed(response, ec);
      }
      if (step == Step::kStepped) {
        if (!turn.Used()) continue;
        co_await asio::post(socket.get_executor(), kUse);
      } else {
        std::tie(ec) = co_await socket.async_wait(Socket::wait_write, kUse);
        if (ec) co_return failed(response, ec);
      }
      turn.Restart();
    }
  }
  // A stream that ended short leaves the body shorter than its framing says.
  if (left != 0) {
    resetOnClose(fd);
    co_return failed(response, BoostCode(EIO));
  }
  co_return ErrorCode();
}

}  // namespace

// Every send is tried at once and the socket is waited on only when it is full. Memory
// goes out in gather writes from this coroutine, each file slice or stream from one more
// (a frame of Asio's recycled ones, so that a response costs no allocation).
Task<ErrorCode> SendResponse(Socket& socket, const http::Response& response) {
  const int fd = socket.native_handle();
  ErrorCode ec;
  Gather g;
  g.Add(response.Head());
  const auto framing = response.BodyFraming();
  const std::span<const http::Response::Segment> segments =
      framing == http::Response::Framing::kNone ? std::span<const http::Response::Segment>()
                                                : response.Segments();
  const bool chunked = framing == http::Response::Framing::kChunked;
  size_t next = 0;  // the next segment to gather or send
  Turn turn;
  for (;;) {
    while (next < segments.size() && !g.Full() && segments[next].InMemory()) {
      const http::Response::Segment& seg = segments[next++];
      if (chunked) g.AddChunkSize(seg.length);
      g.Add(response.Memory(seg));
      if (chunked) g.Add(kCrlf);
    }
    const bool at_end = next == segments.size();
    if (at_end || segments[next].InMemory()) {
      if (at_end && chunked) g.Add(kLastChunk);
      for (Step step; (step = g.Send(fd, !at_end, ec)) != Step::kDone;) {
        if (step == Step::kFailed) co_return failed(response, ec);
        std::tie(ec) = co_await socket.async_wait(Socket::wait_write, kUse);
        if (ec) co_return failed(response, ec);
      }
      if (at_end) co_return ErrorCode();
      continue;
    }
    const http::Response::Segment& seg = segments[next++];
    if (chunked) g.AddChunkSize(seg.length);
    ec = co_await sendPieces(socket, response, seg, chunked || next < segments.size(), g, turn);
    if (ec) co_return ec;
    if (chunked) g.Add(kCrlf);
  }
}

}  // namespace platform::http_server
