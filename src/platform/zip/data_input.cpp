/*
 * Hands out an entry's data in order, taking each piece whole from the window or else from the
 * file, never part from both. Both ways of taking move the same offset and remaining count.
 */
#include "platform/zip/data_input.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace platform::zip {

// The pooled buffer is taken at the first read the window cannot serve, so data already in hand
// needs none.
std::string& DataInput::buffer() {
  if (buffer_ == Buffer::kOwned) return owned_;
  if (!pooled_) pooled_.emplace(PooledBuffer::Slot::kInput);
  return **pooled_;
}

Result<std::string_view> DataInput::Next(size_t most) {
  const auto n = static_cast<size_t>(std::min<uint64_t>(left_, most));
  if (n == 0) return std::string_view();
  std::optional<std::string_view> got = FromWindow(w_, offset_, n);
  if (!got) {
    std::string& buf = buffer();
    auto read = src_.ReadInto(buf, 0, offset_, n);
    if (!read) return Fail(std::move(read.error()));
    got = buf;
  }
  // If only 60 of 100 wanted bytes came, left_ becomes 0 and the next call reports the end.
  advance(n, got->size());
  return *got;
}

Result<size_t> DataInput::NextInto(std::span<char> to) {
  const auto n = static_cast<size_t>(std::min<uint64_t>(left_, to.size()));
  if (n == 0) return size_t{0};
  size_t got = 0;
  if (const std::optional<std::string_view> held = FromWindow(w_, offset_, n)) {
    std::memcpy(to.data(), held->data(), held->size());
    got = held->size();
  } else {
    auto read = src_.ReadAt(to.data(), n, offset_);
    if (!read) return Fail(std::move(read.error()));
    got = *read;
  }
  advance(n, got);
  return got;
}

}  // namespace platform::zip
