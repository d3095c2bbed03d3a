#include "platform/zip/archive.h"

#include <algorithm>
#include <limits>
#include <new>

#include "platform/zip/central_directory.h"
#include "platform/zip/end_record.h"
#include "platform/zip/errors.h"
#include "platform/zip/inflate.h"
#include "platform/zip/name_filter.h"
#include "platform/zip/records.h"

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

// An entry whose local header, data and data descriptor take at most this much is read
// in one piece.
constexpr uint64_t kWindowMost = 1 << 20;
static_assert(kWalkPadding >= kNamePadding, "stored names are compared in whole blocks");

// Headers go to the name filter in runs of this many.
constexpr size_t kRun = 64;

// How far ahead of the header it measures the walk asks for the directory's bytes.
constexpr size_t kPrefetchAhead = 1024;

// The walk guesses each header's length while at most this many guesses in a run of kRun
// headers would have been wrong; a miss costs about twice what a hit saves, and headers
// whose lengths change all the time are walked plainly.
constexpr size_t kMostMisses = kRun / 8;

// Walks at most `most` headers from `pos` in the `left` bytes at `here`, moving `pos` past
// them and, with kQueue, noting where each lies in `run`. Returns how many it walked; the
// first header that it could not walk leaves its outcome in `scan`. This loop is most of the
// walk's cost, so it is made once for each way of walking and does nothing else.
template <bool kGuess, bool kQueue>
[[gnu::always_inline]] inline size_t walkRun(const unsigned char* here, size_t left, size_t& pos,
                                             size_t most, const unsigned char** run, size_t& guess,
                                             size_t& misses, HeaderScan& scan) {
  size_t i = 0;
  for (; i < most; ++i) {
    size_t len = 0;
    scan = ScanHeader(here + pos, left - pos, len);
    if (scan != HeaderScan::kOk) break;
    // However the next header's place is found, the walk would still wait on every cache
    // line that it comes to.
    __builtin_prefetch(here + pos + kPrefetchAhead);
    if constexpr (kQueue) run[i] = here + pos;
    if constexpr (kGuess) {
      pos = StepGuessing(pos, len, guess, misses);
    } else {
      misses += len != guess ? 1 : 0;
      guess = len;
      pos += len;
    }
  }
  return i;
}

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
  size_t count = 0;
  bool dropped = false;
  const HeaderScan stop = walkNames(walk, std::span(a.expected_).first(a.expected_count_),
                                    std::numeric_limits<size_t>::max(), true, count, dropped);
  if (stop == HeaderScan::kFailed) return Fail(walk.error());
  if ((count & 0xFFFF) != (loc->count & 0xFFFF)) {
    return Fail(stop == HeaderScan::kNotHeader ? ErrFormat() : ErrUnexpectedEof());
  }
  a.count_ = count;
  if (dropped) a.expected_count_ = 1;
  a.held_offset_ = walk.BufferOffset();
  a.held_from_ = walk.BufferOffset() == buf_off ? valid_from : 0;
  a.held_ = walk.Held();
  return a;
}

// Takes account of the header at `p` for the name `x`, which stands to it as `rel`.
void Archive::note(Expected& x, Relation rel, const unsigned char* p, uint64_t offset,
                   bool stored_dir) {
  const bool had = x.finding.first != Finding::kNone;
  x.finding.Note(rel, offset, stored_dir);
  if (!had && x.finding.first != Finding::kNone) {
    x.header.assign(reinterpret_cast<const char*>(p), HeaderLength(p));
  }
}

// Every request runs this loop over every header of its archive. The headers are only
// measured on the way; their names go to the name filter in runs, and the few headers it
// picks out are compared exactly.
HeaderScan Archive::walkNames(HeaderWalk& walk, std::span<Expected> xs, size_t limit, bool whole,
                              size_t& count, bool& dropped) {
  Expected* x0 = xs.empty() ? nullptr : &xs[0];
  Expected* x1 = xs.size() < 2 ? nullptr : &xs[1];
  // A second name below the first can only stand to headers that stand below the first,
  // so the first name's filter serves both.
  const bool nested = x1 != nullptr && x1->name.View().starts_with(x0->name.View()) &&
                      x1->name.View().size() > x0->name.View().size() &&
                      x1->name.View()[x0->name.View().size()] == '/';
  bool need0 = x0 != nullptr;
  bool need1 = x1 != nullptr;
  dropped = false;
  thread_local std::string scratch;

  // Takes account of the header at `p`, which lies at `offset`, for the names still needed.
  auto take = [&](const unsigned char* p, uint64_t offset) {
    const std::string_view stored = HeaderName(p);
    const Relation r0 =
        need0 || nested ? Relate(stored, x0->name.View(), scratch) : Relation::kNone;
    if (need0 && r0 != Relation::kNone) {
      note(*x0, r0, p, offset, StoredAsDirectory(stored));
      need0 = !x0->finding.settled;
      // Settled without a duplicate, the first name is a file. A name below a file is
      // looked for only by way of a directory, so the second is left to a pass of its
      // own, should anyone ask.
      if (nested && !need0 && !x0->finding.duplicate) {
        need1 = false;
        dropped = true;
      }
    }
    if (need1 && (!nested || r0 == Relation::kBelow)) {
      const Relation r1 = Relate(stored, x1->name.View(), scratch);
      if (r1 != Relation::kNone) {
        note(*x1, r1, p, offset, StoredAsDirectory(stored));
        need1 = !x1->finding.settled;
      }
    }
  };
  // Takes the headers of a run that the filter picks out.
  auto sift = [&](const unsigned char* const* run, size_t n, const unsigned char* here,
                  uint64_t here_offset) {
    for (size_t i = 0; i < n && (need0 || need1); ++i) {
      size_t next = n - i;
      if (need0 || nested) next = FirstCandidate(run + i, n - i, x0->name);
      if (need1 && !nested) next = std::min(next, FirstCandidate(run + i, n - i, x1->name));
      i += next;
      if (i == n) break;
      take(run[i], here_offset + static_cast<uint64_t>(run[i] - here));
    }
  };

  const unsigned char* run[kRun];
  size_t headers = 0;
  bool looking = need0 || need1;
  size_t guess = 0;
  size_t misses = 0;
  bool guessing = false;
  for (;;) {
    const unsigned char* const here = walk.Here();
    const size_t left = walk.Left();
    const uint64_t here_offset = walk.HereOffset();
    size_t pos = 0;
    HeaderScan scan = HeaderScan::kOk;
    while (headers < limit && (looking || whole)) {
      const size_t most = std::min(kRun, limit - headers);
      size_t n = 0;
      if (looking) {
        n = guessing ? walkRun<true, true>(here, left, pos, most, run, guess, misses, scan)
                     : walkRun<false, true>(here, left, pos, most, run, guess, misses, scan);
        headers += n;
        sift(run, n, here, here_offset);
        looking = need0 || need1;
      } else {
        n = guessing ? walkRun<true, false>(here, left, pos, most, run, guess, misses, scan)
                     : walkRun<false, false>(here, left, pos, most, run, guess, misses, scan);
        headers += n;
      }
      if (scan != HeaderScan::kOk) break;
      if (n == kRun) {
        guessing = misses <= kMostMisses;
        misses = 0;
      }
    }
    looking = need0 || need1;
    walk.Advance(pos);
    if (scan == HeaderScan::kOk && (headers == limit || (!looking && !whole))) {
      count = headers;
      return HeaderScan::kOk;
    }
    if (scan == HeaderScan::kShort) scan = walk.Refill();
    if (scan != HeaderScan::kOk) {
      count = headers;
      return scan;
    }
  }
}

Result<Entry> Archive::Lookup(std::string_view name) const {
  if (!ValidLookupName(name)) return Fail(PathError("open", name, ErrInvalid()));
  Entry e;
  e.src_ = &src_;
  e.name_ = name;
  if (name == ".") return e;

  Finding f;
  std::string found;
  const std::string* header = &found;
  const auto known = std::find_if(expected_.begin(), expected_.begin() + expected_count_,
                                  [&](const Expected& x) { return x.name.View() == name; });
  if (known != expected_.begin() + expected_count_) {
    f = known->finding;
    header = &known->header;
  } else {
    Expected x;
    x.name.Assign(name);
    HeaderWalk walk(src_, cd_start_, *buf_);
    size_t walked = 0;
    bool dropped = false;
    const HeaderScan end = walkNames(walk, {&x, 1}, count_, false, walked, dropped);
    held_offset_ = walk.BufferOffset();
    held_from_ = 0;
    held_ = walk.Held();
    if (end == HeaderScan::kFailed) return Fail(walk.error());
    // The file changed since it was opened.
    if (end != HeaderScan::kOk) return Fail(ErrFormat());
    f = x.finding;
    found = std::move(x.header);
  }
  if (f.first == Finding::kNone) {
    if (f.implied) return e;
    return Fail(PathError("open", name, ErrNotExist()));
  }
  const auto* hdr = reinterpret_cast<const unsigned char*>(header->data());
  const CentralHeader h = DecodeHeader(hdr);
  if (StoredAsDirectory(h.name)) {
    e.duplicate_ = f.duplicate;
    return e;
  }

  const uint64_t size = src_.Size();
  if (h.local_offset >= size - base_) return Fail(ErrEof());
  const uint64_t start = base_ + h.local_offset;
  // The local header is read with the data after it when the entry is small, which saves
  // a read. Its name and extra field are expected to be as long as in the central
  // directory; where they are not, the entry's data is read on its own.
  const uint64_t span = kLocalHeaderLen + h.name.size() + central_header::kExtraLength(hdr) +
                        h.compressed_size + kDescriptorLen;
  const size_t want = span <= kWindowMost ? static_cast<size_t>(span) : kLocalHeaderLen;
  e.window_.emplace(PooledBuffer::Slot::kInput);
  Result<size_t> got = size_t{0};
  if (start >= held_offset_ + held_from_ && start - held_offset_ < held_) {
    // The open read these bytes already, as far as the file has them.
    const auto at = static_cast<size_t>(start - held_offset_);
    const size_t have = std::min(want, held_ - at);
    const bool to_end = held_offset_ + held_ == size;
    if (have == want || to_end) {
      (*e.window_)->assign(*buf_, at, have);
      got = have;
    }
  }
  if (*got == 0) got = src_.ReadInto(**e.window_, 0, start, want);
  if (!got) return Fail(std::move(got.error()));
  if (*got == 0) return Fail(ErrEof());
  if (*got < kLocalHeaderLen) return Fail(ErrUnexpectedEof());
  e.window_offset_ = start;
  e.window_to_eof_ = *got < want;
  const auto* local = reinterpret_cast<const unsigned char*>((*e.window_)->data());
  if (local_header::kSignature(local) != kLocalHeaderSignature) return Fail(ErrFormat());
  if (h.method != kMethodStored && h.method != kMethodDeflated) return Fail(ErrAlgorithm());

  e.kind_ = Entry::Kind::kFile;
  e.marked_dir_ = AttributesSayDirectory(h);
  e.data_.method = h.method;
  e.data_.flags = h.flags;
  e.data_.crc32 = h.crc32;
  e.data_.compressed_size = h.compressed_size;
  e.data_.uncompressed_size = h.uncompressed_size;
  e.data_.data_offset = start + kLocalHeaderLen + local_header::kNameLength(local) +
                        local_header::kExtraLength(local);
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

uint64_t Entry::ReadWork() const {
  const uint64_t data = DataToRead();
  if (kind_ != Kind::kFile || data_.method == kMethodStored) return data;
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
  if (window_) w = {window_offset_, **window_, window_to_eof_};
  Status st = ReadEntry(*src_, data_, w, out, std::move(stop));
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
  if (auto st = readable(); !st) return Fail(std::move(st.error()));
  std::string content;
  Status st;
  if (SizePlausible(*src_, data_)) {
    // One buffer of the declared size, filled in place.
    const uint64_t size = data_.uncompressed_size;
    if (size > content.max_size()) throw std::bad_alloc();
    content.resize_and_overwrite(static_cast<size_t>(size), [&](char* p, size_t) {
      st = ReadInto({p, static_cast<size_t>(size)});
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
