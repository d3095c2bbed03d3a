#include "platform/zip/entry_reader.h"

#include <isa-l/crc.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "platform/zip/records.h"
#include "platform/zip/errors.h"
#include "platform/zip/inflate.h"

namespace platform::zip {
namespace {

// The first output buffer of the careful inflater; it doubles as bytes really arrive.
constexpr size_t kFirstOutput = 64 << 10;
// zlib counts in 32 bits; larger inputs go in pieces.
constexpr size_t kInflateStep = 1 << 30;


// Returns `n` as a buffer length, or throws when no buffer can be that long.
size_t bufferLength(uint64_t n) {
  if (n > std::string().max_size()) throw std::bad_alloc();
  return static_cast<size_t>(n);
}

// Returns the bytes of `w` from `offset` on, at most `n` of them, when that is all the
// file has there; nothing when they must be read.
std::optional<std::string_view> fromWindow(const Window& w, uint64_t offset, uint64_t n) {
  if (offset < w.offset || offset - w.offset > w.bytes.size()) return std::nullopt;
  const std::string_view rest = w.bytes.substr(static_cast<size_t>(offset - w.offset));
  if (rest.size() >= n) return rest.substr(0, static_cast<size_t>(n));
  if (w.to_eof) return rest;
  return std::nullopt;
}

// Returns the `n` bytes at `offset`, fewer where the file ends: out of `w`, or read into
// `buf`.
Result<std::string_view> bytesAt(const Source& src, const Window& w, uint64_t offset,
                                 uint64_t n, std::string& buf) {
  if (auto held = fromWindow(w, offset, n)) return *held;
  auto got = src.ReadInto(buf, 0, offset, bufferLength(n));
  if (!got) return Fail(std::move(got.error()));
  return std::string_view(buf);
}

Result<std::string> readStored(const Source& src, const EntryData& e, const Window& w) {
  std::string out;
  const uint64_t n =
      src.Available(e.data_offset, std::min(e.compressed_size, OneMore(e.uncompressed_size)));
  if (auto held = fromWindow(w, e.data_offset, n)) {
    out.assign(*held);
  } else if (auto got = src.ReadInto(out, 0, e.data_offset, bufferLength(n)); !got) {
    return Fail(std::move(got.error()));
  }
  if (out.size() > e.uncompressed_size) return Fail(ErrFormat());
  if (out.size() < e.uncompressed_size) return Fail(ErrUnexpectedEof());
  return out;
}

// Inflates `input` with zlib into a buffer that grows with the output, up to one byte more
// than `size`. This path tells every failure apart and knows the input offset of damage.
Result<std::string> inflateCarefully(std::string_view input, uint64_t size) {
  RawInflate inflater;
  z_stream& zs = *inflater;
  const uint64_t limit = OneMore(size);
  const char* in_next = input.data();
  size_t in_left = input.size();
  std::string out;
  int ret = Z_OK;
  while (ret == Z_OK && out.size() < limit) {
    const uint64_t want =
        std::min<uint64_t>(limit, out.empty() ? kFirstOutput : uint64_t{out.size()} * 2);
    const size_t filled_before = out.size();
    const size_t n = bufferLength(want);
    out.resize_and_overwrite(n, [&](char* p, size_t) -> size_t {
      size_t filled = filled_before;
      while (filled < n) {
        if (zs.avail_in == 0 && in_left > 0) {
          const size_t step = std::min(in_left, kInflateStep);
          zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_next));
          zs.avail_in = static_cast<uInt>(step);
          in_next += step;
          in_left -= step;
        }
        zs.next_out = reinterpret_cast<Bytef*>(p + filled);
        zs.avail_out = static_cast<uInt>(std::min(n - filled, kInflateStep));
        const uInt room = zs.avail_out;
        ret = inflate(&zs, Z_NO_FLUSH);
        filled += room - zs.avail_out;
        if (ret != Z_OK) break;
      }
      return filled;
    });
  }
  if (out.size() > size) return Fail(ErrFormat());
  switch (ret) {
    case Z_STREAM_END:
      break;
    case Z_DATA_ERROR:
      return Fail(ErrCorruptInput(zs.total_in));
    case Z_MEM_ERROR:
      throw std::bad_alloc();
    default:
      // The input ran out before the stream's end: zlib can make no progress.
      return Fail(ErrUnexpectedEof());
  }
  if (out.size() < size) return Fail(ErrUnexpectedEof());
  return out;
}

// libdeflate inflates a whole buffer of known size 1.7 to 2.5 times as fast as zlib
// (measured on HTML of 1 KiB to 8 MiB), but it does not say where damage lies nor whether
// a stream was cut short or corrupted. So it serves the entries that inflate to exactly
// their declared size, and zlib answers for every other case.
Result<std::string> readDeflated(const Source& src, const EntryData& e, const Window& w) {
  PooledBuffer input(PooledBuffer::Slot::kInput);
  auto data = bytesAt(src, w, e.data_offset, src.Available(e.data_offset, e.compressed_size),
                      *input);
  if (!data) return Fail(std::move(data.error()));
  const std::string_view in = *data;
  if (e.uncompressed_size <= MostInflated(in.size())) {
    try {
      std::string out;
      bool ok = false;
      const size_t n = bufferLength(e.uncompressed_size);
      out.resize_and_overwrite(n, [&](char* p, size_t) {
        ok = libdeflate_deflate_decompress(Decompressor(), in.data(), in.size(), p, n,
                                           nullptr) == LIBDEFLATE_SUCCESS;
        return ok ? n : 0;
      });
      if (ok) return out;
    } catch (const std::bad_alloc&) {
      // The declared size may be a lie that the careful path, which allocates only as
      // content arrives, finds out about.
    }
  }
  return inflateCarefully(in, e.uncompressed_size);
}

}  // namespace

// ISA-L's CRC-32 picks the widest carry-less multiply the processor has: with AVX-512 it
// checks 8 MiB in about 0.2 ms, against 0.7 ms for libdeflate's and 1.6 ms for zlib's, and
// a large entry's checksum is a good part of what serving it costs.
uint32_t Crc32(uint32_t crc, std::string_view bytes) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size());
}

Status VerifyChecksum(const Source& src, const EntryData& e, const Window& w, uint32_t crc) {
  if ((e.flags & kFlagDataDescriptor) == 0) {
    if (e.crc32 != 0 && crc != e.crc32) return Fail(ErrChecksum());
    return {};
  }
  std::string_view d;
  unsigned char read[kDescriptorLen];
  const uint64_t at_end = e.data_offset + e.compressed_size;
  if (src.Available(e.data_offset, e.compressed_size) == e.compressed_size) {
    if (auto held = fromWindow(w, at_end, kDescriptorLen)) {
      d = *held;
    } else {
      auto r = src.ReadAt(read, sizeof read, at_end);
      if (!r) return Fail(std::move(r.error()));
      d = std::string_view(reinterpret_cast<const char*>(read), *r);
    }
  }
  if (d.size() < kDescriptorLen) return Fail(ErrUnexpectedEof());
  const auto* desc = reinterpret_cast<const unsigned char*>(d.data());
  const size_t at = descriptor::kSignature(desc) == kDescriptorSignature ? 4 : 0;
  if (descriptor::kCrc32(desc + at) != e.crc32 || crc != e.crc32) return Fail(ErrChecksum());
  return {};
}

Result<std::string> ReadEntry(const Source& src, const EntryData& e, const Window& w) {
  Result<std::string> content =
      e.method == kMethodStored ? readStored(src, e, w) : readDeflated(src, e, w);
  if (!content) return content;
  if (auto st = VerifyChecksum(src, e, w, Crc32(0, *content)); !st) {
    return Fail(std::move(st.error()));
  }
  return content;
}

}  // namespace platform::zip
