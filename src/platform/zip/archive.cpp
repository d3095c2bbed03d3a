#include "platform/zip/archive.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "platform/zip/central_directory.h"
#include "platform/zip/end_record.h"
#include "platform/zip/errors.h"
#include "platform/zip/local_header.h"

namespace platform::zip {
namespace {

// The first read takes this much of the file's end: the end record, and for an archive of
// up to some hundreds of entries the whole central directory with it, which a smaller read
// would fetch again from its start; for a small archive, the entries too.
constexpr uint64_t kTailRead = 64 << 10;

// A central directory that begins before the tail read is read into one piece with the
// tail when the rest of it is at most this long (some thousands of entries); a longer one
// is walked in pieces from its start.
constexpr uint64_t kDirectoryFrontMost = 448 << 10;

}  // namespace

Result<Archive> Archive::Open(std::string_view path, std::span<const std::string_view> expected) {
  auto src = Source::Open(path);
  if (!src) return Fail(std::move(src.error()));
  Archive a(std::move(*src), PooledBuffer(PooledBuffer::Slot::kDirectory));
  std::string& buf = *a.buf_;
  const uint64_t size = a.src_.Size();

  // The tail is read behind a gap where the rest of a central directory that begins
  // before it can be read afterwards, so that the directory lies in one piece and no byte
  // is read twice.
  const uint64_t tail = std::min(size, kTailRead);
  const auto gap = static_cast<size_t>(std::min(size - tail, kDirectoryFrontMost));
  const uint64_t buf_off = size - tail - gap;  // the file offset of buf[0]
  auto held = a.src_.ReadInto(buf, gap, size - tail, static_cast<size_t>(tail), kWalkPadding);
  if (!held) return Fail(std::move(held.error()));
  auto loc = LocateDirectory(a.src_, std::string_view(buf).substr(gap, *held));
  if (!loc) return Fail(std::move(loc.error()));
  a.base_ = loc->base;
  a.cd_start_ = loc->start;
  size_t valid_from = gap;  // where the bytes read begin in buf
  if (loc->start < size - tail && size - tail - loc->start <= gap) {
    const auto front = static_cast<size_t>(size - tail - loc->start);
    auto got = a.src_.ReadAt(buf.data() + gap - front, front, loc->start);
    if (!got) return Fail(std::move(got.error()));
    // A file that shrank meanwhile is read as if the front ended there.
    if (*got == front) valid_from = gap - front;
  }

  for (std::string_view name : expected.first(std::min(expected.size(), a.expected_.size()))) {
    if (name == "." || !ValidLookupName(name)) continue;
    a.expected_[a.expected_count_++].name.Assign(name);
  }
  // Headers are read until one fails to parse; the announced count decides, modulo 65536
  // as the end record's 16-bit field wraps, whether that was the end of the directory.
  HeaderWalk walk = loc->start >= buf_off + valid_from
                        ? HeaderWalk(a.src_, loc->start, buf, buf_off, gap + *held)
                        : HeaderWalk(a.src_, loc->start, buf);
  NameWalk names(std::span(a.expected_).first(a.expected_count_));
  const HeaderScan stop = names.Run(walk, std::numeric_limits<size_t>::max(), true);
  if (stop == HeaderScan::kFailed) return Fail(walk.error());
  if ((names.Count() & 0xFFFF) != (loc->count & 0xFFFF)) {
    return Fail(stop == HeaderScan::kNotHeader ? ErrFormat() : ErrUnexpectedEof());
  }
  a.count_ = names.Count();
  if (names.Dropped()) a.expected_count_ = 1;
  a.held_offset_ = walk.BufferOffset();
  a.held_from_ = walk.BufferOffset() == buf_off ? valid_from : 0;
  a.held_ = walk.Held();
  return a;
}

// Inlined: as a call it cost every lookup some fifty instructions (callgrind).
[[gnu::always_inline]] inline const SoughtName* Archive::known(std::string_view name) const {
  for (size_t i = 0; i < expected_count_; ++i) {
    if (expected_[i].name.View() == name) return &expected_[i];
  }
  return nullptr;
}

Status Archive::walkFor(SoughtName& x) const {
  HeaderWalk walk(src_, cd_start_, *buf_);
  NameWalk names({&x, 1});
  const HeaderScan end = names.Run(walk, count_, false);
  held_offset_ = walk.BufferOffset();
  held_from_ = 0;
  held_ = walk.Held();
  if (end == HeaderScan::kFailed) return Fail(walk.error());
  // The file changed since it was opened.
  if (end != HeaderScan::kOk) return Fail(ErrFormat());
  return {};
}

Result<Entry> Archive::Lookup(std::string_view name) const {
  if (!ValidLookupName(name)) return Fail(PathError("open", name, ErrInvalid()));
  Entry e;
  e.src_ = &src_;
  e.name_ = name;
  if (name == ".") return e;

  std::optional<SoughtName> walked;
  const SoughtName* x = known(name);
  if (x == nullptr) {
    walked.emplace().name.Assign(name);
    if (auto st = walkFor(*walked); !st) return Fail(std::move(st.error()));
    x = &*walked;
  }
  const Finding& f = x->finding;
  if (f.first == Finding::kNone) {
    if (f.implied) return e;
    return Fail(PathError("open", name, ErrNotExist()));
  }
  const auto* hdr = reinterpret_cast<const unsigned char*>(x->header.data());
  const CentralHeader h = DecodeHeader(hdr);
  if (StoredAsDirectory(h.name)) {
    e.duplicate_ = f.duplicate;
    return e;
  }

  auto data_offset = ReadLocalHeader(src_, base_, hdr, h, {&*buf_, held_offset_, held_from_, held_},
                                     e.window_.emplace());
  if (!data_offset) return Fail(std::move(data_offset.error()));
  if (h.method != kMethodStored && h.method != kMethodDeflated) return Fail(ErrAlgorithm());
  e.kind_ = Entry::Kind::kFile;
  e.marked_dir_ = AttributesSayDirectory(h);
  e.data_.method = h.method;
  e.data_.flags = h.flags;
  e.data_.crc32 = h.crc32;
  e.data_.compressed_size = h.compressed_size;
  e.data_.uncompressed_size = h.uncompressed_size;
  e.data_.data_offset = *data_offset;
  return e;
}

Result<std::vector<std::string>> Archive::StoredNames() const {
  std::vector<std::string> names;
  HeaderWalk walk(src_, cd_start_, *buf_);
  for (size_t i = 0; i < count_; ++i) {
    const unsigned char* p = nullptr;
    const HeaderScan next = walk.Next(p);
    if (next == HeaderScan::kFailed) return Fail(walk.error());
    if (next != HeaderScan::kOk) return Fail(ErrFormat());
    names.emplace_back(HeaderName(p));
  }
  return names;
}

}  // namespace platform::zip
