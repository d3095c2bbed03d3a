#include "platform/zip/archive.h"

#include <algorithm>

#include "platform/zip/bytes.h"
#include "platform/zip/central_directory.h"
#include "platform/zip/end_record.h"
#include "platform/zip/errors.h"

namespace platform::zip {
namespace {

// The first read takes this much of the file's end: the end record, and for a small
// archive the whole central directory with it.
constexpr uint64_t kTailRead = 8 << 10;

// The central directory is read in pieces of this size, each walked while it is still in
// the processor's cache.
constexpr uint64_t kChunk = 64 << 10;

}  // namespace

// Appends the next `n` bytes of the file after those in the buffer, keeping the padding
// after them.
Status Archive::readMore(uint64_t n) {
  std::string& buf = *buf_;
  const size_t keep = data_len_;
  Status st;
  size_t got = 0;
  buf.resize_and_overwrite(keep + n + kNamePadding, [&](char* p, size_t) -> size_t {
    auto r = src_.ReadAt(p + keep, n, buf_off_ + keep);
    if (!r) {
      st = Fail(std::move(r.error()));
    } else {
      got = *r;
    }
    std::fill_n(p + keep + got, kNamePadding, '\0');
    return keep + got + kNamePadding;
  });
  data_len_ = keep + got;
  return st;
}

Result<Archive> Archive::Open(std::string_view path, std::span<const std::string_view> expected) {
  auto src = Source::Open(path);
  if (!src) return Fail(std::move(src.error()));
  Archive a(std::move(*src), PooledBuffer(PooledBuffer::Slot::kDirectory));
  const uint64_t size = a.src_.Size();

  const uint64_t tail = std::min(size, kTailRead);
  a.buf_off_ = size - tail;
  if (auto st = a.readMore(tail); !st) return Fail(std::move(st.error()));
  auto loc = LocateDirectory(a.src_, std::string_view(*a.buf_).substr(0, a.data_len_));
  if (!loc) return Fail(std::move(loc.error()));
  a.base_ = loc->base;
  if (a.data_len_ != tail || loc->start < a.buf_off_) {
    a.buf_off_ = loc->start;
    a.data_len_ = 0;
    if (auto st = a.readMore(a.src_.Available(loc->start, kChunk)); !st) {
      return Fail(std::move(st.error()));
    }
  }
  a.cd_pos_ = static_cast<size_t>(loc->start - a.buf_off_);

  for (std::string_view name : expected.first(std::min(expected.size(), a.expected_.size()))) {
    if (name == "." || !ValidLookupName(name)) continue;
    a.expected_[a.expected_count_++].name.Assign(name);
  }
  // A second name below the first can only match headers that lie below the first.
  const std::string_view n0 = a.expected_[0].name.View();
  const std::string_view n1 = a.expected_[1].name.View();
  const bool nested = a.expected_count_ == 2 && n1.size() > n0.size() && n1.starts_with(n0) &&
                      n1[n0.size()] == '/';
  thread_local std::string scratch;

  // Headers are read until one fails to parse; the announced count decides, modulo 65536
  // as the end record's 16-bit field wraps, whether that was the end of the directory.
  size_t pos = a.cd_pos_;
  size_t count = 0;
  HeaderScan stop = HeaderScan::kShort;
  for (;;) {
    size_t len = 0;
    stop = ScanHeader(a.at(pos), a.data_len_ - pos, len);
    if (stop == HeaderScan::kShort) {
      const size_t before = a.data_len_;
      if (auto st = a.readMore(a.src_.Available(a.buf_off_ + before, kChunk)); !st) {
        return Fail(std::move(st.error()));
      }
      if (a.data_len_ == before) break;
      continue;
    }
    if (stop != HeaderScan::kOk) break;

    if (a.expected_count_ > 0) {
      const std::string_view stored = HeaderName(a.at(pos));
      const bool dir = StoredAsDirectory(stored);
      const size_t rel_pos = pos - a.cd_pos_;
      Finding& f0 = a.expected_[0].finding;
      Finding& f1 = a.expected_[1].finding;
      const bool need1 = a.expected_count_ == 2 && !f1.settled;
      Relation r0 = Relation::kNone;
      if (!f0.settled || (need1 && nested)) r0 = Relate(stored, a.expected_[0].name, scratch);
      f0.Note(f0.settled ? Relation::kNone : r0, rel_pos, dir);
      if (need1 && (!nested || r0 == Relation::kBelow)) {
        f1.Note(Relate(stored, a.expected_[1].name, scratch), rel_pos, dir);
      }
    }
    ++count;
    pos += len;
  }
  if ((count & 0xFFFF) != (loc->count & 0xFFFF)) {
    return Fail(stop == HeaderScan::kNotHeader ? ErrFormat() : ErrUnexpectedEof());
  }
  a.count_ = count;
  return a;
}

Result<Entry> Archive::Lookup(std::string_view name) const {
  if (!ValidLookupName(name)) return Fail(PathError("open", name, ErrInvalid()));
  Entry e;
  e.src_ = &src_;
  e.name_ = name;
  if (name == ".") return e;

  Finding f;
  const auto known = std::find_if(expected_.begin(), expected_.begin() + expected_count_,
                                  [&](const Expected& x) { return x.name.View() == name; });
  if (known != expected_.begin() + expected_count_) {
    f = known->finding;
  } else {
    thread_local std::string scratch;
    f = FindName(at(cd_pos_), count_, name, scratch);
  }
  if (f.first == Finding::kNone) {
    if (f.implied) return e;
    return Fail(PathError("open", name, ErrNotExist()));
  }
  const CentralHeader h = DecodeHeader(at(cd_pos_ + f.first));
  if (StoredAsDirectory(h.name)) {
    e.duplicate_ = f.duplicate;
    return e;
  }

  const uint64_t size = src_.Size();
  if (h.local_offset >= size - base_) return Fail(ErrEof());
  const uint64_t start = base_ + h.local_offset;
  unsigned char local[kLocalHeaderLen];
  auto got = src_.ReadAt(local, sizeof local, start);
  if (!got) return Fail(std::move(got.error()));
  if (*got == 0) return Fail(ErrEof());
  if (*got < sizeof local) return Fail(ErrUnexpectedEof());
  if (Le32(local) != kLocalHeaderSignature) return Fail(ErrFormat());
  if (h.method != kMethodStored && h.method != kMethodDeflated) return Fail(ErrAlgorithm());

  e.kind_ = Entry::Kind::kFile;
  e.marked_dir_ = AttributesSayDirectory(h);
  e.data_.method = h.method;
  e.data_.flags = h.flags;
  e.data_.crc32 = h.crc32;
  e.data_.compressed_size = h.compressed_size;
  e.data_.uncompressed_size = h.uncompressed_size;
  e.data_.data_offset = start + kLocalHeaderLen + Le16(local + 26) + Le16(local + 28);
  return e;
}

std::vector<std::string_view> Archive::StoredNames() const {
  std::vector<std::string_view> names;
  names.reserve(count_);
  const unsigned char* p = at(cd_pos_);
  for (size_t i = 0; i < count_; ++i, p += HeaderLength(p)) names.push_back(HeaderName(p));
  return names;
}

Result<bool> Entry::IsDir() const {
  if (kind_ == Kind::kFile) return marked_dir_;
  if (duplicate_) return Fail(Error(name_ + ": duplicate entries in zip file"));
  return true;
}

Result<std::string> Entry::ReadAll() {
  if (failed_) return Fail(*failed_);
  if (kind_ == Kind::kDirectory) {
    failed_ = PathError("read", name_, ErrIsDir());
    return Fail(*failed_);
  }
  Result<std::string> content = ReadEntry(*src_, data_);
  if (!content) failed_ = content.error();
  return content;
}

}  // namespace platform::zip
