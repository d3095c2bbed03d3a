#include "platform/zip/entry_stream.h"

#include <libdeflate.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>

#include "platform/memory/staging_memory.h"
#include "platform/zip/errors.h"
#include "platform/zip/inflate.h"

namespace platform::zip {
namespace {

// Content goes to the sink in pieces of this size: large enough that the calls cost
// nothing next to the bytes, small enough to stay in the cache between the CRC-32 and the
// sink's copy.
constexpr size_t kPiece = 256 << 10;

// A deflated entry up to this size is inflated whole by libdeflate, which takes about half
// the CPU time of zlib's inflate here (6 ms against 12.5 ms for 8 MiB of HTML); a larger
// one is inflated by zlib piece by piece, so that memory stays bounded.
constexpr uint64_t kWholeMost = 16 << 20;

// An anonymous mapping for one whole inflated entry when the scratch memory has no room,
// unmapped when it goes. Faulting in
// fresh 4 KiB pages one by one costs more than the inflation itself on these virtual
// machines (39 ms against 6.5 ms for 8 MiB); with transparent huge pages it takes about
// 1.3 times the inflation, and the memory still goes back to the system at once.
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

  char* Data() const { return p_; }

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
};

// Reads up to `n` bytes at `offset` into `buf`; fewer only where the file ends.
Result<size_t> readPiece(const Source& src, std::string& buf, uint64_t offset, size_t n) {
  return src.ReadInto(buf, 0, offset, n);
}

// Returns the stored data's length as far as the file holds it; fails when there is more
// than the entry's size.
Result<uint64_t> storedLength(const Source& src, const EntryData& e) {
  const uint64_t n =
      src.Available(e.data_offset, std::min(e.compressed_size, OneMore(e.uncompressed_size)));
  if (n > e.uncompressed_size) return Fail(ErrFormat());
  return n;
}

Status streamStored(const Source& src, const EntryData& e, const ContentSink& sink) {
  auto n = storedLength(src, e);
  if (!n) return Fail(std::move(n.error()));
  PooledBuffer buf(PooledBuffer::Slot::kInput);
  uint32_t crc = 0;
  uint64_t done = 0;
  while (done < *n) {
    auto got = readPiece(src, *buf, e.data_offset + done,
                         static_cast<size_t>(std::min<uint64_t>(kPiece, *n - done)));
    if (!got) return Fail(std::move(got.error()));
    // The file shrank since it was opened.
    if (*got == 0) break;
    crc = Crc32(crc, *buf);
    if (auto st = sink(*buf); !st) return st;
    done += *got;
  }
  if (done < e.uncompressed_size) return Fail(ErrUnexpectedEof());
  return VerifyChecksum(src, e, {}, crc);
}

// Reads stored data straight into `out`, a piece at a time so that the checksum finds each
// piece still in the cache.
Status readStoredInto(const Source& src, const EntryData& e, std::span<char> out) {
  auto n = storedLength(src, e);
  if (!n) return Fail(std::move(n.error()));
  uint32_t crc = 0;
  size_t done = 0;
  while (done < *n) {
    const size_t want = std::min<size_t>(kPiece, static_cast<size_t>(*n) - done);
    auto got = src.ReadAt(out.data() + done, want, e.data_offset + done);
    if (!got) return Fail(std::move(got.error()));
    crc = Crc32(crc, std::string_view(out.data() + done, *got));
    done += *got;
    if (*got < want) break;
  }
  if (done < e.uncompressed_size) return Fail(ErrUnexpectedEof());
  return VerifyChecksum(src, e, {}, crc);
}

// Reports whether libdeflate may inflate the entry in one call: its sizes allow it and
// both buffers stay within bounds.
bool wholeFits(const Source& src, const EntryData& e) {
  const uint64_t available = src.Available(e.data_offset, e.compressed_size);
  return e.uncompressed_size > 0 && e.uncompressed_size <= kWholeMost &&
         available <= kWholeMost && e.uncompressed_size <= MostInflated(available);
}

// Inflates the whole entry into `out`, as long as its declared size, and checks it; false
// when libdeflate finds any fault, which the piecewise inflater then names.
Result<bool> inflateWholeInto(const Source& src, const EntryData& e, std::span<char> out) {
  PooledBuffer input(PooledBuffer::Slot::kInput);
  auto got = readPiece(src, *input, e.data_offset,
                       static_cast<size_t>(src.Available(e.data_offset, e.compressed_size)));
  if (!got) return Fail(std::move(got.error()));
  if (libdeflate_deflate_decompress(Decompressor(), input->data(), input->size(), out.data(),
                                    out.size(), nullptr) != LIBDEFLATE_SUCCESS) {
    return false;
  }
  if (auto st = VerifyChecksum(src, e, {}, Crc32(0, {out.data(), out.size()})); !st) {
    return Fail(std::move(st.error()));
  }
  return true;
}

// Inflates the whole entry at once when its sizes allow; false when they do not or when
// libdeflate finds any fault, which the piecewise inflater then names.
Result<bool> inflateWhole(const Source& src, const EntryData& e, const ContentSink& sink) {
  if (!wholeFits(src, e)) return false;
  const auto n = static_cast<size_t>(e.uncompressed_size);
  // Reused scratch memory while it has room, so that no fresh pages are faulted in.
  std::optional<memory::StagingMemory::Lease> lease = memory::StagingMemory::Scratch().Take(n);
  std::optional<WholeOutput> mapped;
  if (!lease) mapped.emplace(n);
  const std::span<char> out = lease ? lease->Bytes() : std::span<char>(mapped->Data(), n);
  auto whole = inflateWholeInto(src, e, out);
  if (!whole || !*whole) return whole;
  if (auto st = sink({out.data(), n}); !st) return Fail(std::move(st.error()));
  return true;
}

Status inflatePiecewise(const Source& src, const EntryData& e, const ContentSink& sink);

Status streamDeflated(const Source& src, const EntryData& e, const ContentSink& sink) {
  auto whole = inflateWhole(src, e, sink);
  if (!whole) return Fail(std::move(whole.error()));
  if (*whole) return {};
  return inflatePiecewise(src, e, sink);
}

// Inflates with zlib a piece at a time, naming whatever fault the data has.
Status inflatePiecewise(const Source& src, const EntryData& e, const ContentSink& sink) {
  RawInflate inflater;
  z_stream& zs = *inflater;
  PooledBuffer input(PooledBuffer::Slot::kInput);
  PooledBuffer output(PooledBuffer::Slot::kOutput);
  output->resize(kPiece);
  const uint64_t available = src.Available(e.data_offset, e.compressed_size);
  uint64_t read = 0;
  uint64_t produced = 0;
  uint32_t crc = 0;
  for (;;) {
    if (zs.avail_in == 0 && read < available) {
      auto got = readPiece(src, *input, e.data_offset + read,
                           static_cast<size_t>(std::min<uint64_t>(kPiece, available - read)));
      if (!got) return Fail(std::move(got.error()));
      if (*got == 0) return Fail(ErrUnexpectedEof());
      read += *got;
      zs.next_in = reinterpret_cast<Bytef*>(input->data());
      zs.avail_in = static_cast<uInt>(*got);
    }
    zs.next_out = reinterpret_cast<Bytef*>(output->data());
    zs.avail_out = static_cast<uInt>(kPiece);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    const size_t n = kPiece - zs.avail_out;
    produced += n;
    if (produced > e.uncompressed_size) return Fail(ErrFormat());
    if (n > 0) {
      const std::string_view piece(output->data(), n);
      crc = Crc32(crc, piece);
      if (auto st = sink(piece); !st) return st;
    }
    if (ret == Z_STREAM_END) break;
    if (ret == Z_DATA_ERROR) return Fail(ErrCorruptInput(zs.total_in));
    if (ret == Z_MEM_ERROR) throw std::bad_alloc();
    // Without progress and without input left the stream was cut short.
    const bool stuck = ret != Z_OK || (n == 0 && zs.avail_in == 0);
    if (stuck && read == available && zs.avail_in == 0) return Fail(ErrUnexpectedEof());
    if (ret != Z_OK && ret != Z_BUF_ERROR) return Fail(ErrUnexpectedEof());
  }
  if (produced < e.uncompressed_size) return Fail(ErrUnexpectedEof());
  return VerifyChecksum(src, e, {}, crc);
}

}  // namespace

Status StreamEntry(const Source& src, const EntryData& e, const ContentSink& sink) {
  return e.method == kMethodStored ? streamStored(src, e, sink) : streamDeflated(src, e, sink);
}

Status ReadEntryInto(const Source& src, const EntryData& e, std::span<char> out) {
  if (e.method == kMethodStored) return readStoredInto(src, e, out);
  if (wholeFits(src, e)) {
    auto whole = inflateWholeInto(src, e, out);
    if (!whole) return Fail(std::move(whole.error()));
    if (*whole) return {};
  }
  // The piecewise inflater fails before it hands over more than the declared size.
  size_t filled = 0;
  return inflatePiecewise(src, e, [&](std::string_view piece) -> Status {
    std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += piece.size();
    return {};
  });
}

}  // namespace platform::zip
