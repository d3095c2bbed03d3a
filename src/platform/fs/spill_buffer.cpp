#include "platform/fs/spill_buffer.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/fs/io.h"

namespace platform::fs {
namespace {

// Bytes for the file are collected into writes of this size: a listing appends a line at a
// time, and a write per line would cost more than building the line.
constexpr size_t kWritePiece = 256 << 10;

// Writes all of `bytes` at the end of the spill file `fd`, which lies in `dir`; a failure
// is the path error "write" on `dir`.
Status appendToFile(int fd, std::string_view bytes, const std::string& dir) {
  if (const std::error_code ec = WriteAll(fd, bytes)) return Fail(PathError("write", dir, ec));
  return {};
}

}  // namespace

Error ErrNoRoom() {
  return Error("no room to stage the body", std::make_error_code(std::errc::no_space_on_device));
}

SpillBuffer::SpillBuffer(size_t memory_limit, TempSpace& space, memory::MemoryBudget& fallback)
    : memory_limit_(memory_limit), space_(space), fallback_(fallback) {}

SpillBuffer::~SpillBuffer() { release(); }

// Exchanging the counts for zero lets this run again, as it does in the destructor after fail,
// without giving room back twice. Swapping with an empty string frees the storage, which clear
// would keep.
void SpillBuffer::release() {
  file_.Reset();
  file_length_ = 0;
  space_.Give(std::exchange(space_held_, 0));
  std::string().swap(memory_);
  std::string().swap(pending_);
  fallback_.Give(std::exchange(borrowed_, 0));
}

Status SpillBuffer::fail(Error err) {
  release();
  file_error_ = err;
  return Fail(std::move(err));
}

Status SpillBuffer::Reserve(uint64_t n) {
  // After the file has been given up its space is no longer asked for; only the fallback can help.
  if (!file_error_ && space_.Take(n)) {
    space_held_ += n;
    return {};
  }
  if (fallback_.Take(n)) {
    borrowed_ += n;
    // The bytes are to stay in memory, where their room is.
    if (!file_error_) file_error_ = ErrNoRoom();
    return {};
  }
  return Fail(ErrNoRoom());
}

// Takes only what is missing. With 300 bytes in the file, 100 pending, 400 held and n = 50, need
// is 450 and 50 more are taken; after a sufficient Reserve nothing is.
bool SpillBuffer::fileRoom(uint64_t n) {
  const uint64_t need = file_length_ + pending_.size() + n;
  if (need <= space_held_) return true;
  if (!space_.Take(need - space_held_)) return false;
  space_held_ = need;
  return true;
}

// Counts only bytes above the limit. With a limit of 100, 100 bytes in memory_ and n = 30, need is
// 30, the amount to be borrowed in total.
bool SpillBuffer::memoryRoom(uint64_t n) {
  const uint64_t total = memory_.size() + n;
  const uint64_t need = total > memory_limit_ ? total - memory_limit_ : 0;
  if (need <= borrowed_) return true;
  if (!fallback_.Take(need - borrowed_)) return false;
  borrowed_ = need;
  return true;
}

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
    auto opened = OpenUnlinkedTemp(space_.Dir());
    if (!opened) return moveToMemory(bytes, opened.error());
    file_ = std::move(*opened);
  }
  if (!fileRoom(bytes.size())) return moveToMemory(bytes, ErrNoRoom());
  if (pending_.empty() && bytes.size() >= kWritePiece) {
    if (auto st = appendToFile(file_.Get(), bytes, space_.Dir()); !st) {
      return moveToMemory(bytes, st.error());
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
  if (auto st = appendToFile(file_.Get(), pending_, space_.Dir()); !st) {
    std::string held;
    held.swap(pending_);
    return moveToMemory(held, st.error());
  }
  file_length_ += pending_.size();
  pending_.clear();
  return {};
}

Status SpillBuffer::moveToMemory(std::string_view bytes, Error why) {
  file_error_ = why;
  UniqueFd file = std::move(file_);
  const uint64_t length = std::exchange(file_length_, 0);
  // What the file held comes back first, so that the bytes stay in order.
  if (length > 0) {
    if (!memoryRoom(length)) return fail(std::move(why));
    const size_t start = memory_.size();
    memory_.resize(start + length);
    if (!ReadFullAt(file.Get(), std::span<char>(memory_.data() + start, length), 0)) {
      return fail(std::move(why));
    }
  }
  file.Reset();
  space_.Give(std::exchange(space_held_, 0));
  return toMemory(bytes, why);
}

Status SpillBuffer::toMemory(std::string_view bytes, const Error& why) {
  if (!memoryRoom(bytes.size())) return fail(why);
  memory_.append(bytes);
  return {};
}

}  // namespace platform::fs
