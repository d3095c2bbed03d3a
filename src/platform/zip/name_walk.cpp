#include "platform/zip/name_walk.h"

#include <algorithm>

#include "platform/zip/name_filter.h"

namespace platform::zip {
namespace {

// Headers go to the name filter in runs of this many.
constexpr size_t kRun = 64;

// How far ahead of the header it measures the walk asks for the directory's bytes.
constexpr size_t kPrefetchAhead = 1024;

// The walk guesses each header's length while at most this many guesses in a run of kRun
// headers would have been wrong; a miss costs about twice what a hit saves, and headers
// whose lengths change all the time are walked plainly.
constexpr size_t kMostMisses = kRun / 8;

static_assert(kWalkPadding >= kNamePadding, "stored names are compared in whole blocks");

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

// Takes account of the header at `p`, which lies at `offset`, for the name `x`, which
// stands to it as `rel`.
void note(SoughtName& x, Relation rel, const unsigned char* p, uint64_t offset, bool stored_dir) {
  const bool had = x.finding.first != Finding::kNone;
  x.finding.Note(rel, offset, stored_dir);
  if (!had && x.finding.first != Finding::kNone) {
    x.header.assign(reinterpret_cast<const char*>(p), HeaderLength(p));
  }
}

}  // namespace

NameWalk::NameWalk(std::span<SoughtName> xs)
    : x0_(xs.empty() ? nullptr : &xs[0]),
      x1_(xs.size() < 2 ? nullptr : &xs[1]),
      nested_(x1_ != nullptr && x1_->name.View().starts_with(x0_->name.View()) &&
              x1_->name.View().size() > x0_->name.View().size() &&
              x1_->name.View()[x0_->name.View().size()] == '/'),
      need0_(x0_ != nullptr),
      need1_(x1_ != nullptr) {}

// Takes account of the header at `p`, which lies at `offset`, for the names still needed.
inline void NameWalk::take(const unsigned char* p, uint64_t offset) {
  thread_local std::string scratch;
  const std::string_view stored = HeaderName(p);
  const Relation r0 =
      need0_ || nested_ ? Relate(stored, x0_->name.View(), scratch) : Relation::kNone;
  if (need0_ && r0 != Relation::kNone) {
    note(*x0_, r0, p, offset, StoredAsDirectory(stored));
    need0_ = !x0_->finding.settled;
    // Settled without a duplicate, the first name is a file. A name below a file is
    // looked for only by way of a directory, so the second is left to a pass of its
    // own, should anyone ask.
    if (nested_ && !need0_ && !x0_->finding.duplicate) {
      need1_ = false;
      dropped_ = true;
    }
  }
  if (need1_ && (!nested_ || r0 == Relation::kBelow)) {
    const Relation r1 = Relate(stored, x1_->name.View(), scratch);
    if (r1 != Relation::kNone) {
      note(*x1_, r1, p, offset, StoredAsDirectory(stored));
      need1_ = !x1_->finding.settled;
    }
  }
}

// Takes the headers of a run that the filter picks out; the run's headers lie in the
// bytes at `here`, which lie at `here_offset` in the file.
inline void NameWalk::sift(const unsigned char* const* run, size_t n, const unsigned char* here,
                           uint64_t here_offset) {
  for (size_t i = 0; i < n && looking(); ++i) {
    size_t next = n - i;
    if (need0_ || nested_) next = FirstCandidate(run + i, n - i, x0_->name);
    if (need1_ && !nested_) next = std::min(next, FirstCandidate(run + i, n - i, x1_->name));
    i += next;
    if (i == n) break;
    take(run[i], here_offset + static_cast<uint64_t>(run[i] - here));
  }
}

// Walks the headers in the bytes that `walk` holds, in runs of kRun, as far as `limit`
// and the names let it, and passes `walk` over them. Returns how the header that it
// stopped at was measured: kOk when it stopped for `limit` or the names.
inline HeaderScan NameWalk::walkHeld(HeaderWalk& walk, size_t limit, bool whole) {
  const unsigned char* const here = walk.Here();
  const size_t left = walk.Left();
  const uint64_t here_offset = walk.HereOffset();
  const unsigned char* run[kRun];
  // The walk's state is kept in locals while the loop runs, so that the calls that compare
  // names do not make the compiler store and load it around them.
  size_t pos = 0;
  size_t headers = headers_;
  size_t guess = guess_;
  size_t misses = misses_;
  bool guessing = guessing_;
  bool looking = this->looking();
  HeaderScan scan = HeaderScan::kOk;
  while (headers < limit && (looking || whole)) {
    const size_t most = std::min(kRun, limit - headers);
    size_t n = 0;
    if (looking) {
      n = guessing ? walkRun<true, true>(here, left, pos, most, run, guess, misses, scan)
                   : walkRun<false, true>(here, left, pos, most, run, guess, misses, scan);
      headers += n;
      sift(run, n, here, here_offset);
      looking = this->looking();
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
  headers_ = headers;
  guess_ = guess;
  misses_ = misses;
  guessing_ = guessing;
  walk.Advance(pos);
  return scan;
}

HeaderScan NameWalk::Run(HeaderWalk& walk, size_t limit, bool whole) {
  for (;;) {
    HeaderScan scan = walkHeld(walk, limit, whole);
    if (scan == HeaderScan::kOk && (headers_ == limit || (!looking() && !whole))) {
      return HeaderScan::kOk;
    }
    if (scan == HeaderScan::kShort) scan = walk.Refill();
    if (scan != HeaderScan::kOk) return scan;
  }
}

}  // namespace platform::zip
