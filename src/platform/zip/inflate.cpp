#include "platform/zip/inflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <array>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/zip/errors.h"

namespace platform::zip {
namespace {

constexpr uint64_t kMaxExpansion = 1032;
constexpr uint64_t kExpansionSlack = 1 << 10;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Gives the inflater `s` (ISA-L's state or zlib's stream, which name their fields alike)
// the next piece of input of at most `piece` bytes once it has taken all it had, and
// `room` for its output.
template <class Stream>
Status feed(DataInput& in, size_t piece, std::span<char> room, Stream& s) {
  using Byte = std::remove_pointer_t<decltype(s.next_in)>;
  if (s.avail_in == 0 && in.Left() > 0) {
    auto next = in.Next(piece);
    if (!next) return Fail(std::move(next.error()));
    s.next_in = reinterpret_cast<Byte*>(const_cast<char*>(next->data()));
    s.avail_in = static_cast<decltype(s.avail_in)>(next->size());
  }
  s.next_out = reinterpret_cast<Byte*>(room.data());
  s.avail_out = static_cast<decltype(s.avail_out)>(room.size());
  return {};
}

}  // namespace

uint64_t MostInflated(uint64_t in) {
  // Below 2^52 the product stays under 2^63, so adding the slack cannot overflow either.
  return in < (uint64_t{1} << 52) ? in * kMaxExpansion + kExpansionSlack
                                  : std::numeric_limits<uint64_t>::max();
}

uint64_t MostHonestDeflated(uint64_t n) {
  const uint64_t most = n + n / 64 + 4096;
  return most < n ? std::numeric_limits<uint64_t>::max() : most;
}

uint64_t OneMore(uint64_t n) { return n == std::numeric_limits<uint64_t>::max() ? n : n + 1; }

libdeflate_decompressor* Decompressor() {
  // Made on a thread's first call and freed when that thread ends, so callers must not free it or
  // hand it to another thread.
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d;
  if (!d) d.reset(libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();
  return d.get();
}

RawInflate::RawInflate() {
  // Negative window bits make zlib expect raw deflate data, without a zlib header or trailer.
  if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
}

RawInflate::~RawInflate() { inflateEnd(&zs_); }

PieceInflater::PieceInflater(const Source& src, const Window& w, uint64_t offset, uint64_t length,
                             uint64_t size)
    : src_(src), w_(w), offset_(offset), length_(length) {
  if (length > MostHonestDeflated(size)) {
    zlib_.emplace();
    return;
  }
  state_.reset(new inflate_state);
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_DEFLATE;
}

PieceInflater::~PieceInflater() = default;

Result<size_t> PieceInflater::Inflate(DataInput& in, std::span<char> room, size_t piece) {
  if (pending_) return Fail(*pending_);
  if (zlib_) return inflateZlib(**zlib_, in, room, piece);
  inflate_state& st = *state_;
  if (auto fed = feed(in, piece, room, st); !fed) return Fail(std::move(fed.error()));
  const int ret = isal_inflate(&st);
  const size_t n = room.size() - st.avail_out;
  if (ret < 0) {
    pending_ = nameFault();
    if (n == 0) return Fail(*pending_);
  } else if (st.block_state == ISAL_BLOCK_FINISH) {
    end_ = DataEnd::kData;
  } else if (n == 0 && st.avail_in == 0 && in.Left() == 0) {
    // Without progress and without input left, the data ended inside the stream.
    end_ = DataEnd::kInput;
  }
  return n;
}

Result<size_t> PieceInflater::inflateZlib(z_stream& zs, DataInput& in, std::span<char> room,
                                          size_t piece) {
  if (auto fed = feed(in, piece, room, zs); !fed) return Fail(std::move(fed.error()));
  const int ret = inflate(&zs, Z_NO_FLUSH);
  const size_t n = room.size() - zs.avail_out;
  switch (ret) {
    case Z_STREAM_END:
      end_ = DataEnd::kData;
      break;
    case Z_DATA_ERROR:
      pending_ = ErrCorruptInput(zs.total_in);
      if (n == 0) return Fail(*pending_);
      break;
    case Z_MEM_ERROR:
      throw std::bad_alloc();
    case Z_OK:
    case Z_BUF_ERROR:
      // Without progress and without input left, the data ended inside the stream.
      if (n == 0 && zs.avail_in == 0 && in.Left() == 0) end_ = DataEnd::kInput;
      break;
    default:
      end_ = DataEnd::kInput;
  }
  return n;
}

// Faults are rare, and zlib's count of the input taken before one showed is what the
// message gives, so the data is read again for it. Both find the same faults; should zlib
// see none, the fault is named where the data begins.
Error PieceInflater::nameFault() const {
  RawInflate inflater;
  z_stream& zs = *inflater;
  DataInput in(src_, w_, offset_, length_);
  std::array<char, 16 << 10> out{};
  for (;;) {
    if (zs.avail_in == 0) {
      auto next = in.Next(256 << 10);
      if (!next || next->empty()) return ErrCorruptInput(0);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next->data()));
      zs.avail_in = static_cast<uInt>(next->size());
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&zs, Z_NO_FLUSH);
    if (ret == Z_DATA_ERROR) return ErrCorruptInput(zs.total_in);
    if (ret == Z_MEM_ERROR) throw std::bad_alloc();
    if (ret != Z_OK && ret != Z_BUF_ERROR) return ErrCorruptInput(0);
  }
}

}  // namespace platform::zip
