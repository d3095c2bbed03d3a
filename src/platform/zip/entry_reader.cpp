#include "platform/zip/entry_reader.h"

#include <libdeflate.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "platform/memory/staging_memory.h"
#include "platform/zip/checksum.h"
#include "platform/zip/data_input.h"
#include "platform/zip/errors.h"
#include "platform/zip/inflate.h"
#include "platform/zip/pooled_buffer.h"

namespace platform::zip {
namespace {

// Data is read, and content handed on, in pieces of this size: large enough that the
// calls cost nothing next to the bytes, small enough to stay in the cache between the
// CRC-32 and the sink's copy, and to notice a cancellation within a millisecond or so.
constexpr size_t kPiece = 256 << 10;

// A deflated entry up to this size is inflated whole by libdeflate, which takes about half
// the CPU time of zlib's inflate here (6 ms against 12.5 ms for 8 MiB of HTML); a larger
// one is inflated piece by piece (see PieceInflater), so that memory stays bounded.
constexpr uint64_t kWholeMost = 16 << 20;

// An anonymous mapping for one whole inflated entry when the scratch memory has no room,
// unmapped when it goes. Faulting in fresh 4 KiB pages one by one costs more than the
// inflation itself on these virtual machines (39 ms against 6.5 ms for 8 MiB); with
// transparent huge pages it takes about 1.3 times the inflation, and the memory still goes
// back to the system at once.
class WholeOutput {
 public:
  explicit WholeOutput(size_t n) : n_(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, n, MADV_HUGEPAGE);
    p_ = static_cast<char*>(p);
  }
  ~WholeOutput() { ::munmap(p_, n_); }
  WholeOutput(const WholeOutput&) = delete;
  WholeOutput& operator=(const WholeOutput&) = delete;

  std::span<char> Bytes() const { return {p_, n_}; }

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
};

// The content as it comes out: counted against the declared size, checksummed and handed
// to its destination.
class Output {
 public:
  Output(const ContentOutput& out, uint64_t size, std::stop_token stop)
      : out_(out), size_(size), stop_(std::move(stop)) {}

  // Fails once the reader has been asked to stop.
  Status Check() const {
    if (stop_.stop_requested()) return Fail(ErrCanceled());
    return {};
  }

  // Returns room for the next content, never empty: the rest of the buffer to fill (past
  // its end, one byte that shows there is too much), or a piece for the sink.
  std::span<char> Room() {
    if (out_.sink == nullptr) {
      if (produced_ == out_.fill.size()) return {&overflow_, 1};
      const auto at = static_cast<size_t>(produced_);
      return out_.fill.subspan(at, std::min(kPiece, out_.fill.size() - at));
    }
    if (!piece_) {
      piece_.emplace(PooledBuffer::Slot::kOutput);
      (*piece_)->resize(kPiece);
    }
    return {(*piece_)->data(), kPiece};
  }

  // Returns room for the whole content of `n` bytes at once: the buffer to fill, or
  // scratch memory.
  std::span<char> Whole(size_t n) {
    if (out_.sink == nullptr) return out_.fill;
    // Reused scratch memory while it has room, so that no fresh pages are faulted in.
    if (auto lease = memory::StagingMemory::Scratch().Take(n)) {
      lease_.emplace(std::move(*lease));
      return lease_->Bytes().first(n);
    }
    mapped_.emplace(n);
    return mapped_->Bytes();
  }

  // Lets go of the scratch memory that Whole() took, once it is of no more use.
  void DropWhole() {
    lease_.reset();
    mapped_.reset();
  }

  // Takes `bytes`, the content just written into Room() or Whole(). Fails with "zip: not
  // a valid zip file" when they go beyond the declared size.
  Status Took(std::span<const char> bytes) {
    if (bytes.size() > size_ - produced_) return Fail(ErrFormat());
    const std::string_view piece(bytes.data(), bytes.size());
    crc_ = Crc32(crc_, piece);
    produced_ += bytes.size();
    if (out_.sink != nullptr) return (*out_.sink)(piece);
    return {};
  }

  uint64_t Produced() const { return produced_; }
  uint32_t Crc() const { return crc_; }

 private:
  const ContentOutput& out_;
  const uint64_t size_;
  const std::stop_token stop_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  char overflow_ = 0;
  std::optional<PooledBuffer> piece_;
  std::optional<memory::StagingMemory::Lease> lease_;
  std::optional<WholeOutput> mapped_;
};

// Copies stored data to the output. One byte more than the declared size is read, so that
// too much data shows.
Result<DataEnd> copyStored(const Source& src, const EntryData& e, const Window& w, Output& out) {
  DataInput in(
      src, w, e.data_offset,
      src.Available(e.data_offset, std::min(e.compressed_size, OneMore(e.uncompressed_size))));
  for (;;) {
    if (auto st = out.Check(); !st) return Fail(std::move(st.error()));
    const std::span<char> room = out.Room();
    auto got = in.NextInto(room);
    if (!got) return Fail(std::move(got.error()));
    if (*got == 0) return DataEnd::kData;
    if (auto st = out.Took(room.first(*got)); !st) return Fail(std::move(st.error()));
  }
}

// Inflates the whole entry at once with libdeflate when its sizes allow; false when they
// do not or when libdeflate finds any fault, which inflatePieces then names.
Result<bool> inflateWhole(const Source& src, const EntryData& e, const Window& w, Output& out) {
  const uint64_t size = e.uncompressed_size;
  const uint64_t available = src.Available(e.data_offset, e.compressed_size);
  if (size == 0 || size > kWholeMost || available > MostHonestDeflated(size) ||
      size > MostInflated(available)) {
    return false;
  }
  DataInput in(src, w, e.data_offset, available);
  auto data = in.Next(static_cast<size_t>(available));
  if (!data) return Fail(std::move(data.error()));
  const std::span<char> whole = out.Whole(static_cast<size_t>(size));
  if (libdeflate_deflate_decompress(Decompressor(), data->data(), data->size(), whole.data(),
                                    whole.size(), nullptr) != LIBDEFLATE_SUCCESS) {
    // The piecewise inflater that names the fault needs none of it.
    out.DropWhole();
    return false;
  }
  if (auto st = out.Took(whole); !st) return Fail(std::move(st.error()));
  return true;
}

// Inflates a piece at a time, reading no further than the stream's end and
// naming whatever fault the data has.
Result<DataEnd> inflatePieces(const Source& src, const EntryData& e, const Window& w, Output& out) {
  const uint64_t available = src.Available(e.data_offset, e.compressed_size);
  PieceInflater inflater(src, w, e.data_offset, available, e.uncompressed_size);
  DataInput in(src, w, e.data_offset, available);
  for (;;) {
    if (auto st = out.Check(); !st) return Fail(std::move(st.error()));
    const std::span<char> room = out.Room();
    auto n = inflater.Inflate(in, room, kPiece);
    if (!n) return Fail(std::move(n.error()));
    if (*n > 0) {
      if (auto st = out.Took(room.first(*n)); !st) return Fail(std::move(st.error()));
    }
    if (inflater.Ended() != DataEnd::kNotYet) return inflater.Ended();
  }
}

Result<DataEnd> inflateData(const Source& src, const EntryData& e, const Window& w, Output& out) {
  auto whole = inflateWhole(src, e, w, out);
  if (!whole) return Fail(std::move(whole.error()));
  if (*whole) return DataEnd::kData;
  return inflatePieces(src, e, w, out);
}

}  // namespace

Status ReadEntry(const Source& src, const EntryData& e, const Window& w, const ContentOutput& out,
                 std::stop_token stop) {
  Output o(out, e.uncompressed_size, std::move(stop));
  if (auto st = o.Check(); !st) return st;
  Result<DataEnd> end =
      e.method == kMethodStored ? copyStored(src, e, w, o) : inflateData(src, e, w, o);
  if (!end) return Fail(std::move(end.error()));
  return VerifyEnd(src, e, w, o.Produced(), o.Crc(), *end);
}

bool SizePlausible(const Source& src, const EntryData& e) {
  const uint64_t available = src.Available(e.data_offset, e.compressed_size);
  return e.uncompressed_size <= (e.method == kMethodStored ? available : MostInflated(available));
}

}  // namespace platform::zip
