// Reading and writing descriptors whole: the loops around pread and write, written once,
// with one policy for interrupted, short and failed calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

namespace platform::fs {

// What ReadAt read: `bytes` of the buffer, from its start, and the reason when a read
// failed (empty when the buffer was filled or the file ended).
struct ReadAtResult {
  size_t bytes = 0;
  std::error_code error;
};

// Reads into `buf` from `offset` until it is full, the file ends or a read fails,
// retrying interrupted reads. Offsets past the largest a file can have read as the end.
ReadAtResult ReadAt(int fd, std::span<char> buf, uint64_t offset);

// Reads exactly `buf.size()` bytes from `offset`; false when the file ends before them or
// a read fails.
bool ReadFullAt(int fd, std::span<char> buf, uint64_t offset);

// Writes all of `bytes`, retrying interrupted and partial writes. Returns the reason of
// the write that failed, or an empty code; a write that takes nothing fails as an I/O
// error, which a regular file or a pipe never does otherwise.
std::error_code WriteAll(int fd, std::string_view bytes);

}  // namespace platform::fs
