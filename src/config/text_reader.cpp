/*
 * Turns the bytes of a configuration file or of memory into text pieces for a reader of
 * ini::Source. A ByteSource fills a fixed buffer, the bytes between begin_ and end_ wait there,
 * and Next hands them out, decoded first when UTF-16 was chosen. Peek fills the same buffer
 * without consuming, so a caller can inspect the start and still choose the decoding before the
 * first Next. Returned views point into the reader's own storage, which later calls reuse.
 */
#include "config/text_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace config {
namespace {

class FileBytes final : public ByteSource {
 public:
  FileBytes(platform::fs::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  platform::Result<std::size_t> Read(std::span<char> buf) override {
    // Checked before reading, so the total can pass the limit by at most one buffer; a file of
    // exactly kMaxConfigBytes still reaches its end without an error.
    if (total_ > kMaxConfigBytes) {
      return platform::Fail(platform::PathError("read", path_, platform::Error("file too large")));
    }
    for (;;) {
      const ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
      if (n >= 0) {
        total_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      return platform::Fail(platform::PathError("read", path_, platform::ErrnoCode()));
    }
  }

 private:
  platform::fs::UniqueFd fd_;
  std::string path_;
  std::size_t total_ = 0;
};

class MemoryBytes final : public ByteSource {
 public:
  // A limit of 0 is raised to 1, because a read of 0 bytes would mean the end.
  MemoryBytes(std::string_view data, std::size_t max_read)
      : data_(data), max_read_(std::max<std::size_t>(max_read, 1)) {}

  platform::Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), max_read_, data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t max_read_;
};

}  // namespace

std::unique_ptr<ByteSource> fileBytes(platform::fs::UniqueFd fd, std::string path) {
  return std::make_unique<FileBytes>(std::move(fd), std::move(path));
}

std::unique_ptr<ByteSource> internal::memoryBytes(std::string_view data, std::size_t max_read) {
  return std::make_unique<MemoryBytes>(data, max_read);
}

TextReader::TextReader(std::unique_ptr<ByteSource> raw) : raw_(std::move(raw)), buf_(kBufferSize) {}

platform::Result<std::string_view> TextReader::Peek(std::size_t n) {
  n = std::min(n, kBufferSize);
  // Moves the waiting bytes to the front to make room for n. With begin_ at 4000 and end_ at 4096,
  // a request for 200 keeps 96 bytes and frees 4000.
  if (end_ - begin_ < n && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < n) {
    const auto got = raw_->Read(std::span<char>(buf_).subspan(end_));
    if (!got) return platform::Fail(got.error());
    if (*got == 0) break;
    end_ += *got;
  }
  return std::string_view(buf_.data() + begin_, end_ - begin_);
}

platform::Result<std::string_view> TextReader::nextRaw() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    const auto got = raw_->Read(std::span<char>(buf_));
    if (!got) return platform::Fail(got.error());
    end_ = *got;
  }
  const std::string_view piece(buf_.data() + begin_, end_ - begin_);
  begin_ = end_;
  return piece;
}

platform::Result<std::string_view> TextReader::Next() {
  if (!utf16_) return nextRaw();
  for (;;) {
    if (finished_) return std::string_view();
    const auto raw = nextRaw();
    if (!raw) return raw;
    decoded_.clear();
    // An empty raw piece is the end: the decoder finishes, and finished_ keeps later calls from
    // reading or finishing again.
    if (raw->empty()) {
      decoder_.Finish(decoded_);
      finished_ = true;
    } else {
      decoder_.Decode(*raw, decoded_);
    }
    // A piece that only completes half a unit decodes to nothing; that is not the end.
    if (!decoded_.empty() || finished_) return std::string_view(decoded_);
  }
}

}  // namespace config
