#include "platform/zip/archive.h"

#include <algorithm>

#include "platform/zip/bytes.h"
#include "platform/zip/central_directory.h"
#include "platform/zip/end_record.h"
#include "platform/zip/errors.h"
#include "platform/zip/index.h"

namespace platform::zip {
namespace {

// The first read takes this much of the file's end: the end record, and for a small
// archive the whole central directory with it.
constexpr uint64_t kTailRead = 8 << 10;
constexpr size_t kMinGrowth = 64 << 10;

// Reads the `n` bytes at `offset` into `buf`, after the `keep` bytes already there.
Status readAppend(const Source& src, std::string& buf, size_t keep, uint64_t n, uint64_t offset) {
  Status st;
  buf.resize_and_overwrite(keep + n, [&](char* p, size_t) -> size_t {
    auto got = src.ReadAt(p + keep, n, offset);
    if (!got) {
      st = Fail(std::move(got.error()));
      return keep;
    }
    return keep + *got;
  });
  return st;
}

}  // namespace

Result<Archive> Archive::Open(std::string_view path) {
  auto src = Source::Open(path);
  if (!src) return Fail(std::move(src.error()));
  Archive a(std::move(*src), PooledBuffer(PooledBuffer::Slot::kDirectory));
  std::string& buf = *a.buf_;
  const uint64_t size = a.src_.Size();

  const uint64_t tail = std::min(size, kTailRead);
  if (auto st = readAppend(a.src_, buf, 0, tail, size - tail); !st) {
    return Fail(std::move(st.error()));
  }
  auto loc = LocateDirectory(a.src_, buf);
  if (!loc) return Fail(std::move(loc.error()));
  a.base_ = loc->base;

  if (buf.size() == tail && loc->start >= size - tail) {
    a.buf_off_ = size - tail;
  } else {
    // The walk below reads on if the headers run past the declared size; the header after
    // the last one is only looked at, never needed whole.
    const uint64_t first = a.src_.Available(loc->start, loc->size + kCentralHeaderLen);
    if (auto st = readAppend(a.src_, buf, 0, first, loc->start); !st) {
      return Fail(std::move(st.error()));
    }
    a.buf_off_ = loc->start;
  }
  a.cd_pos_ = static_cast<size_t>(loc->start - a.buf_off_);

  // Headers are read until one fails to parse; the announced count decides, modulo 65536
  // as the end record's 16-bit field wraps, whether that was the end of the directory.
  size_t pos = a.cd_pos_;
  size_t count = 0;
  HeaderScan stop = HeaderScan::kShort;
  for (;;) {
    size_t len = 0;
    stop = ScanHeader(reinterpret_cast<const unsigned char*>(buf.data()) + pos, buf.size() - pos,
                      len);
    if (stop == HeaderScan::kShort) {
      const uint64_t end = a.buf_off_ + buf.size();
      const uint64_t more = a.src_.Available(end, std::max<uint64_t>(buf.size(), kMinGrowth));
      if (more == 0) break;
      const size_t before = buf.size();
      if (auto st = readAppend(a.src_, buf, before, more, end); !st) {
        return Fail(std::move(st.error()));
      }
      if (buf.size() == before) break;
      continue;
    }
    if (stop != HeaderScan::kOk) break;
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

  thread_local std::string scratch;
  const Finding f = FindName(headers(), count_, name, scratch);
  if (f.first == nullptr) {
    if (f.implied) return e;
    return Fail(PathError("open", name, ErrNotExist()));
  }
  const CentralHeader h = DecodeHeader(f.first);
  if (StoredAsDirectory(h.name)) {
    e.duplicate_ = f.duplicate;
    return e;
  }

  const uint64_t size = src_.Size();
  if (h.local_offset >= size - base_) return Fail(ErrEof());
  const uint64_t at = base_ + h.local_offset;
  unsigned char local[kLocalHeaderLen];
  auto got = src_.ReadAt(local, sizeof local, at);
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
  e.data_.data_offset = at + kLocalHeaderLen + Le16(local + 26) + Le16(local + 28);
  return e;
}

std::vector<std::string_view> Archive::StoredNames() const {
  std::vector<std::string_view> names;
  names.reserve(count_);
  const unsigned char* p = headers();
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
