/*
 * Funnels the ways of reading an entry's content into one private read, which refuses directories,
 * passes on the window if still held and keeps a failure. From then on each read returns that
 * failure without touching the file.
 */
#include "platform/zip/entry.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/zip/errors.h"
#include "platform/zip/inflate.h"

namespace platform::zip {

uint64_t Entry::ReadWork() const {
  const uint64_t data = DataToRead();
  if (kind_ != Kind::kFile || data_.method == kMethodStored) return data;
  // A huge declared size cannot raise the result past what the data can yield, nor a small one
  // lower it below the data to be read.
  return std::max(data, std::min(OneMore(data_.uncompressed_size), MostInflated(data)));
}

Result<bool> Entry::IsDir() const {
  if (kind_ == Kind::kFile) return marked_dir_;
  if (duplicate_) return Fail(Error(name_ + ": duplicate entries in zip file"));
  return true;
}

Status Entry::readable() {
  if (failed_) return Fail(*failed_);
  if (kind_ == Kind::kDirectory) {
    failed_ = PathError("read", name_, ErrIsDir());
    return Fail(*failed_);
  }
  return {};
}

Status Entry::read(const ContentOutput& out, std::stop_token stop) {
  if (auto st = readable(); !st) return st;
  Window w;
  if (window_) w = window_->View();
  Status st = ReadEntry(*src_, data_, w, out, std::move(stop));
  // A cancelled read is kept as well: later reads return its error even with a fresh stop token.
  if (!st) failed_ = st.error();
  return st;
}

Status Entry::Stream(const ContentSink& sink, std::stop_token stop) {
  return read({.fill = {}, .sink = &sink}, std::move(stop));
}

Status Entry::ReadInto(std::span<char> out, std::stop_token stop) {
  return read({.fill = out, .sink = nullptr}, std::move(stop));
}

Result<std::string> Entry::ReadAll() {
  // Checked before the buffer is sized, so a refused read allocates nothing.
  if (auto st = readable(); !st) return Fail(std::move(st.error()));
  std::string content;
  Status st;
  if (SizePlausible(*src_, data_)) {
    // One buffer of the declared size, filled in place.
    const uint64_t size = data_.uncompressed_size;
    if (size > content.max_size()) throw std::bad_alloc();
    content.resize_and_overwrite(static_cast<size_t>(size), [&](char* p, size_t) {
      st = ReadInto({p, static_cast<size_t>(size)});
      // The callback can return only a length, so the failure leaves through st and 0 empties the
      // string.
      return st ? static_cast<size_t>(size) : 0;
    });
  } else {
    // The size cannot be right; the content grows only with what the data yields.
    const ContentSink append = [&](std::string_view piece) -> Status {
      content.append(piece);
      return {};
    };
    st = Stream(append);
  }
  if (!st) return Fail(std::move(st.error()));
  return content;
}

}  // namespace platform::zip
