// What the whole-entry and the piecewise readers share about deflated data: bounds on
// what a stream can yield, libdeflate's decompressor and a raw zlib inflate stream.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/error.h"
#include "platform/zip/data_input.h"

struct libdeflate_decompressor;
struct inflate_state;

namespace platform::zip {

// Returns the most bytes that `in` bytes of a deflate stream can yield: 1032 for each
// (a 258-byte match in two bits), with slack for the stream's first bytes; saturates.
uint64_t MostInflated(uint64_t in);

// Returns the longest deflate data that any encoder makes of `n` bytes, with room to
// spare: stored blocks add 5 bytes per 64 KiB, and zlib bounds its output by n + n/4096 +
// 13. Longer data holds something besides the stream (empty blocks, trailing bytes, or a
// declared size that lies); saturates.
uint64_t MostHonestDeflated(uint64_t n);

// Returns one more than `n`, so that a reader that gets that byte knows there was too
// much; saturates at the largest value.
uint64_t OneMore(uint64_t n);

// Returns the calling thread's libdeflate decompressor; throws std::bad_alloc when none
// can be made.
libdeflate_decompressor* Decompressor();

// A zlib stream that inflates raw deflate data, ended when it goes. Throws std::bad_alloc
// when it cannot be set up.
class RawInflate {
 public:
  RawInflate();
  ~RawInflate();
  RawInflate(const RawInflate&) = delete;
  RawInflate& operator=(const RawInflate&) = delete;

  z_stream& operator*() { return zs_; }
  z_stream* operator->() { return &zs_; }

 private:
  z_stream zs_{};
};

// How an entry's data came to an end.
enum class DataEnd {
  kNotYet,  // more may follow
  kData,    // the stored data, or the deflate stream, ended
  kInput,   // the file's data ran out inside the deflate stream
};

// Inflates deflate data a piece at a time, reading no further than the stream's end and
// naming whatever fault the data has. ISA-L's inflate does the work: on pieces it runs at
// 3 to 3.6 times zlib's speed for text here (1.7 against 0.5 GB/s of output) and 7 to 8
// times for zeros; only a stream of empty stored blocks takes it longer (0.8 s against
// 0.15 s for 200 MiB), which grows with the data, never with a declared size. Its state
// is 87 KB against zlib's 40 KB with its window. zlib inflates data that is far longer
// than any encoder would make of the content, where ISA-L is slow.
class PieceInflater {
 public:
  // Inflates the `length` bytes of `src` from `offset` on, the first of them from `w` where
  // it holds them, which should yield `size` bytes; the data is read again to name a
  // fault.
  PieceInflater(const Source& src, const Window& w, uint64_t offset, uint64_t length,
                uint64_t size);
  ~PieceInflater();
  PieceInflater(const PieceInflater&) = delete;
  PieceInflater& operator=(const PieceInflater&) = delete;

  // Inflates into `room` what the data of `in` yields, taking pieces of at most `piece`
  // bytes from it as the stream needs them, and returns how many bytes it wrote; fewer
  // than fit, none even, when the input ran dry on the way. Ended() tells when the stream
  // or its data came to an end. A damaged stream fails with "flate: corrupt input before
  // offset N", as zlib counts N, after the bytes that came before the damage have been
  // returned.
  Result<size_t> Inflate(DataInput& in, std::span<char> room, size_t piece);

  DataEnd Ended() const { return end_; }

 private:
  // Returns the error that names the fault of the stream, as zlib sees it.
  Error nameFault() const;
  Result<size_t> inflateZlib(z_stream& zs, DataInput& in, std::span<char> room, size_t piece);

  const Source& src_;
  const Window w_;
  const uint64_t offset_;
  const uint64_t length_;
  std::unique_ptr<struct inflate_state> state_;  // for ISA-L, when it inflates
  std::optional<RawInflate> zlib_;               // else
  DataEnd end_ = DataEnd::kNotYet;
  std::optional<Error> pending_;  // the fault found behind the bytes last returned
};

}  // namespace platform::zip
