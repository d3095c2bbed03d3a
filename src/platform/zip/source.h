// The archive file as the reader sees it: an open descriptor, its size and its path.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs/unique_fd.h"

namespace platform::zip {

class Source {
 public:
  // Opens `path` for reading. Fails with the path error "open" and the system's reason, or
  // "read" with "is a directory" for a directory.
  static Result<Source> Open(std::string_view path);

  // Reads up to `n` bytes at `offset` into `buf` and returns how many it read; fewer than
  // `n` only where the file ends. Fails with the path error "read".
  Result<size_t> ReadAt(void* buf, size_t n, uint64_t offset) const;

  // Reads up to `n` bytes at `offset` into `buf` after its first `keep` bytes, which stay,
  // and returns how many it read; `padding` zero bytes follow them in `buf`.
  Result<size_t> ReadInto(std::string& buf, size_t keep, uint64_t offset, size_t n,
                          size_t padding = 0) const;

  // Returns the bytes that the file holds from `offset` on, at most `n`, going by the size
  // the file had when it was opened.
  uint64_t Available(uint64_t offset, uint64_t n) const {
    if (offset >= size_) return 0;
    return n < size_ - offset ? n : size_ - offset;
  }

  uint64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

  // Returns the open descriptor, for sending the file's bytes without reading them here.
  int Fd() const { return fd_.Get(); }

  // Reports whether the file was written to since it was opened: its size, modification
  // or change time differ from what they were then, or it cannot be asked. A file renamed
  // over the path is not seen, and need not be: the descriptor still reads the old bytes.
  // The change time of a file whose link count changed is not looked at, since the unlink
  // that a rename over it makes changes that time as well.
  bool Changed() const;

 private:
  Source(fs::UniqueFd fd, std::string path, const struct stat& info, uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), info_(info), size_(size) {}

  fs::UniqueFd fd_;
  std::string path_;
  struct stat info_ {};  // as the file was when opened
  uint64_t size_ = 0;
};

}  // namespace platform::zip
