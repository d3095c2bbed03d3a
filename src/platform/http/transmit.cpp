/*
 * Puts a finished response on the socket in the order its framing needs. The head, memory pieces
 * and chunk marks gather as pointers, not copies, and leave together in one sendmsg; a file range
 * first forces out what has gathered and then goes through sendfile. A full socket suspends the
 * coroutine until it is writable, and the first error ends the sending. The response and its
 * buffers must therefore stay unchanged until the task completes.
 */
#include "platform/http/transmit.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace platform::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// One sendfile call moves at most this much, so that one large file does not hold the
// event loop for long.
constexpr uint64_t kSendFileStep = 4 << 20;

ErrorCode errnoCode(int e) { return ErrorCode(e, boost::system::system_category()); }

// Pieces of memory collected for one gather write.
class Gather {
 public:
  static constexpr size_t kMaxPieces = 32;

  // A segment takes up to three entries: chunk size, bytes and closing CRLF. Asking before each
  // segment keeps them within the array, as Add checks no bound itself.
  bool Full() const { return count_ + 3 > kMaxPieces; }
  bool Empty() const { return count_ == 0; }

  void Add(std::string_view piece) {
    // An empty piece takes no entry, so with nothing gathered Flush makes no system call.
    if (piece.empty()) return;
    iov_[count_].iov_base = const_cast<char*>(piece.data());
    iov_[count_].iov_len = piece.size();
    ++count_;
  }

  // The digits live in sizes_ because the iovec only points at them until Flush. A size of 4096
  // becomes "1000\r\n"; the longest takes 16 hex digits and the CRLF, 18 of the 20 bytes.
  void AddChunkSize(uint64_t size) {
    char* text = sizes_[sizes_used_++].data();
    const auto res = std::to_chars(text, text + 16, size, 16);
    res.ptr[0] = '\r';
    res.ptr[1] = '\n';
    Add(std::string_view(text, static_cast<size_t>(res.ptr + 2 - text)));
  }

  // Sends every piece; MSG_MORE tells the kernel that more data follows at once, so
  // that a head and the file after it can share a segment.
  Task<ErrorCode> Flush(Socket& socket, bool more) {
    const int fd = socket.native_handle();
    iovec* iov = iov_.data();
    size_t left = count_;
    while (left > 0) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = left;
      // With MSG_NOSIGNAL a peer that has closed gives EPIPE here instead of a SIGPIPE that could
      // end the process.
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return errnoCode(errno);
        auto [ec] = co_await socket.async_wait(Socket::wait_write, kUse);
        if (ec) co_return ec;
        continue;
      }
      auto sent = static_cast<size_t>(n);
      // The kernel may take only part of the data. With pieces of 100 and 50 bytes and 120 sent,
      // the first is dropped and the second moves on by 20, leaving 30 for the next call.
      while (left > 0 && sent >= iov->iov_len) {
        sent -= iov->iov_len;
        ++iov;
        --left;
      }
      if (left > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
        iov->iov_len -= sent;
      }
    }
    count_ = 0;
    sizes_used_ = 0;
    co_return ErrorCode();
  }

 private:
  std::array<iovec, kMaxPieces> iov_{};
  size_t count_ = 0;
  std::array<std::array<char, 20>, kMaxPieces> sizes_{};
  size_t sizes_used_ = 0;
};

Task<ErrorCode> sendFile(Socket& socket, int file, uint64_t offset, uint64_t length) {
  const int fd = socket.native_handle();
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    // sendfile advances `off` itself, so only `length` is counted down here.
    const ssize_t n = ::sendfile(fd, file, &off, std::min(length, kSendFileStep));
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      continue;
    }
    // The file is shorter than the response promised; the framing cannot be kept.
    if (n == 0) co_return errnoCode(EIO);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return errnoCode(errno);
    auto [ec] = co_await socket.async_wait(Socket::wait_write, kUse);
    if (ec) co_return ec;
  }
  co_return ErrorCode();
}

}  // namespace

Task<ErrorCode> SendAll(Socket& socket, std::string_view data) {
  Gather g;
  g.Add(data);
  co_return co_await g.Flush(socket, false);
}

namespace {

// Sends the response; SendResponse adds the report of a failure.
Task<ErrorCode> sendResponse(Socket& socket, const Response& response) {
  Gather g;
  g.Add(response.Head());
  const auto framing = response.BodyFraming();
  if (framing != Response::Framing::kNone) {
    const bool chunked = framing == Response::Framing::kChunked;
    for (const Response::Segment& seg : response.Segments()) {
      if (g.Full()) {
        if (auto ec = co_await g.Flush(socket, true)) co_return ec;
      }
      if (chunked) g.AddChunkSize(seg.length);
      if (!seg.file.Valid()) {
        g.Add(response.Memory(seg));
      } else {
        // The gathered bytes must leave before the file's, or the body would be out of order. In
        // chunked framing they include this chunk's size, while its CRLF waits for a later flush.
        if (auto ec = co_await g.Flush(socket, true)) co_return ec;
        if (auto ec = co_await sendFile(socket, seg.file.Get(), seg.offset, seg.length)) {
          co_return ec;
        }
      }
      if (chunked) g.Add(kCrlf);
    }
    if (chunked) g.Add(kLastChunk);
  }
  co_return co_await g.Flush(socket, false);
}

}  // namespace

Task<ErrorCode> SendResponse(Socket& socket, const Response& response) {
  const ErrorCode ec = co_await sendResponse(socket, response);
  if (ec) {
    std::string reason = "write: ";
    // System errors carry errno values, which the generic category of std also uses, so the number
    // carries over as it is. Other categories number their errors differently and give their own
    // message.
    if (ec.category() == boost::system::system_category()) {
      reason.append(ReasonText(std::error_code(ec.value(), std::generic_category())));
    } else {
      reason.append(ec.message());
    }
    response.ReportSendFailure(Error(std::move(reason)));
  }
  co_return ec;
}

}  // namespace platform::http
