/*
 * Bounds what a deflate stream can yield and supplies two decoders: a libdeflate decompressor kept
 * per thread and a zlib stream owned by an object.
 */
#include "platform/zip/inflate.h"

#include <libdeflate.h>

#include <limits>
#include <memory>
#include <new>

namespace platform::zip {
namespace {

constexpr uint64_t kMaxExpansion = 1032;
constexpr uint64_t kExpansionSlack = 1 << 10;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

uint64_t MostInflated(uint64_t in) {
  // Below 2^52 the product stays under 2^63, so adding the slack cannot overflow either.
  return in < (uint64_t{1} << 52) ? in * kMaxExpansion + kExpansionSlack
                                  : std::numeric_limits<uint64_t>::max();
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

}  // namespace platform::zip
