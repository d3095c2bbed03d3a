// What the whole-entry and the piecewise readers share about deflated data: bounds on
// what a stream can yield, libdeflate's decompressor and a raw zlib inflate stream.
#pragma once

#include <zlib.h>

#include <cstdint>

struct libdeflate_decompressor;

namespace platform::zip {

// Returns the most bytes that `in` bytes of a deflate stream can yield: 1032 for each
// (a 258-byte match in two bits), with slack for the stream's first bytes; saturates.
uint64_t MostInflated(uint64_t in);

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

}  // namespace platform::zip
