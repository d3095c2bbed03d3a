#include "platform/fs/spill_buffer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace platform {
namespace {

// Bytes for the file are collected into writes of this size: a listing appends a line at a
// time, and a write per line would cost more than building the line.
constexpr size_t kWritePiece = 256 << 10;

std::error_code lastErrno() { return {errno, std::generic_category()}; }

// Writes all of `bytes` at the end of `fd`.
Status writeAll(int fd, std::string_view bytes, const std::string& dir) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", dir, lastErrno()));
    }
    // A regular file takes at least one byte unless it fails.
    if (n == 0) return Fail(PathError("write", dir, std::make_error_code(std::errc::io_error)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

bool MemoryBudget::Take(uint64_t n) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

MemoryBudget& SpillFallbackBudget() {
  static MemoryBudget budget(64 << 20);
  return budget;
}

const std::string& TempDir() {
  static const std::string dir = [] {
    const char* env = std::getenv("TMPDIR");
    return std::string(env != nullptr && *env != '\0' ? env : "/var/tmp");
  }();
  return dir;
}

Result<UniqueFd> OpenUnlinkedTemp(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // File systems without unnamed files answer EOPNOTSUPP (or EISDIR on kernels that do not
  // know the flag); a named file unlinked at once does as well there.
  if (errno != EOPNOTSUPP && errno != EISDIR) return Fail(PathError("open", dir, lastErrno()));
  std::string name = dir;
  if (name.empty() || name.back() != '/') name.push_back('/');
  name.append(".spill-XXXXXX");
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return Fail(PathError("open", dir, lastErrno()));
  UniqueFd owned(named);
  if (::unlink(name.c_str()) != 0) return Fail(PathError("open", dir, lastErrno()));
  return owned;
}

SpillBuffer::SpillBuffer(size_t memory_limit, const std::string& dir, MemoryBudget& fallback)
    : memory_limit_(memory_limit), dir_(dir), fallback_(fallback) {}

SpillBuffer::~SpillBuffer() { fallback_.Give(borrowed_); }

Status SpillBuffer::Append(std::string_view bytes) {
  if (memory_.size() < memory_limit_ && !file_.Valid()) {
    const size_t room = memory_limit_ - memory_.size();
    const size_t n = bytes.size() < room ? bytes.size() : room;
    memory_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (bytes.empty()) return {};
  if (file_error_) return toMemory(bytes, *file_error_);
  if (!file_.Valid()) {
    auto opened = OpenUnlinkedTemp(dir_);
    if (!opened) {
      file_error_ = opened.error();
      return toMemory(bytes, *file_error_);
    }
    file_ = std::move(*opened);
  }
  if (pending_.empty() && bytes.size() >= kWritePiece) {
    if (auto st = writeAll(file_.Get(), bytes, dir_); !st) {
      if (auto back = unspill(st.error()); !back) return back;
      return toMemory(bytes, st.error());
    }
    file_length_ += bytes.size();
    return {};
  }
  pending_.append(bytes);
  if (pending_.size() >= kWritePiece) return flush();
  return {};
}

Status SpillBuffer::Finish() {
  if (pending_.empty()) return {};
  return flush();
}

Status SpillBuffer::flush() {
  if (auto st = writeAll(file_.Get(), pending_, dir_); !st) {
    std::string held;
    held.swap(pending_);
    if (auto back = unspill(st.error()); !back) return back;
    return toMemory(held, st.error());
  }
  file_length_ += pending_.size();
  pending_.clear();
  return {};
}

Status SpillBuffer::unspill(Error err) {
  file_error_ = err;
  UniqueFd file = std::move(file_);
  const uint64_t length = std::exchange(file_length_, 0);
  if (length == 0) return {};
  if (!fallback_.Take(length)) return Fail(std::move(err));
  borrowed_ += length;
  const size_t start = memory_.size();
  memory_.resize(start + length);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(file.Get(), memory_.data() + start + done, length - done,
                              static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(std::move(err));
    done += static_cast<uint64_t>(n);
  }
  return {};
}

Status SpillBuffer::toMemory(std::string_view bytes, const Error& why) {
  if (!fallback_.Take(bytes.size())) return Fail(why);
  borrowed_ += bytes.size();
  memory_.append(bytes);
  return {};
}

}  // namespace platform
