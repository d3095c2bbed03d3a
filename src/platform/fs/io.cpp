/*
 * Repeats pread and write until the whole span is done, the data ends or a call fails. A call
 * interrupted by a signal is simply made again, and a short one continues after the bytes already
 * moved.
 */
#include "platform/fs/io.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/error.h"
#include "platform/fs/syscall.h"

namespace platform::fs {

ReadAtResult ReadAt(int fd, std::span<char> buf, uint64_t offset) {
  constexpr auto kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  ReadAtResult r;
  while (r.bytes < buf.size()) {
    const uint64_t at = offset + r.bytes;
    // The first test catches wrap-around of the unsigned sum, the second an offset that off_t
    // cannot hold.
    if (at < offset || at > kMaxOffset) break;
    const ssize_t n =
        sys::PRead(fd, buf.data() + r.bytes, buf.size() - r.bytes, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = ErrnoCode();
      break;
    }
    if (n == 0) break;
    r.bytes += static_cast<size_t>(n);
  }
  return r;
}

bool ReadFullAt(int fd, std::span<char> buf, uint64_t offset) {
  const ReadAtResult r = ReadAt(fd, buf, offset);
  // A file that ends early sets no error, so the count must be checked too.
  return !r.error && r.bytes == buf.size();
}

std::error_code WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoCode();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace platform::fs
