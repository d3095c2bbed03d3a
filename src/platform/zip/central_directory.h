// Central-directory headers: measuring them during the walk and decoding one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/zip/records.h"
#include "platform/zip/source.h"

namespace platform::zip {

// Bytes after the data that a HeaderWalk holds, readable but not part of the file.
inline constexpr size_t kWalkPadding = 32;

// One central-directory header, with the ZIP64 extra field applied.
struct CentralHeader {
  uint16_t creator = 0;  // "version made by": the host system in its upper byte
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_offset = 0;  // from the start of the archive
  uint32_t external_attrs = 0;
  std::string_view name;  // the stored name, bytes as they stand
};

// The outcome of measuring the header at some offset of the central directory.
enum class HeaderScan {
  kOk,
  kNotHeader,  // no header signature, or sizes that the ZIP64 extra field fails to give
  kShort,      // the data ends inside the header
  kFailed,     // the file could not be read (HeaderWalk only)
};

// Returns the total length of the header at `p`, name, extra field and comment included.
inline size_t HeaderLength(const unsigned char* p) {
  return kCentralHeaderLen + central_header::kNameLength(p) + central_header::kExtraLength(p) +
         central_header::kCommentLength(p);
}

// Reports whether the ZIP64 extra field of the whole header at `p` gives every 64-bit
// value that its escaped (all ones) 32-bit fields stand for.
bool Zip64Complete(const unsigned char* p);

// Measures the header at the front of the `avail` bytes at `p`; on kOk sets `length` to
// its whole length.
[[gnu::always_inline]] inline HeaderScan ScanHeader(const unsigned char* p, size_t avail,
                                                    size_t& length) {
  if (avail < kCentralHeaderLen) return HeaderScan::kShort;
  if (central_header::kSignature(p) != kCentralHeaderSignature) return HeaderScan::kNotHeader;
  const size_t n = HeaderLength(p);
  if (avail < n) return HeaderScan::kShort;
  constexpr uint32_t kEscaped = 0xFFFFFFFF;
  if ((central_header::kCompressedSize(p) == kEscaped ||
       central_header::kUncompressedSize(p) == kEscaped ||
       central_header::kLocalOffset(p) == kEscaped) &&
      !Zip64Complete(p)) {
    return HeaderScan::kNotHeader;
  }
  length = n;
  return HeaderScan::kOk;
}

// Returns the place of the header after the one at `pos`, which is `len` bytes long, by
// way of `guess`: the length that the walk expects, the previous header's. While the guess
// holds, the next place follows from it rather than from `len`, so the processor reads the
// next header without waiting for the loads that measured this one, which would otherwise
// be most of the walk's cost; a wrong guess costs a mispredicted branch, is counted in
// `misses`, and becomes the next guess.
[[gnu::always_inline]] inline size_t StepGuessing(size_t pos, size_t len, size_t& guess,
                                                  size_t& misses) {
#if defined(__x86_64__) && defined(__GNUC__)
  // The comparison is out of the compiler's sight: knowing that both ways add the same
  // value, it would add `len` and bring the wait back.
  asm goto("cmp %0, %1\n\tjne %l[missed]" : : "r"(len), "r"(guess) : "cc" : missed);
  return pos + guess;
missed:
#else
  if (len == guess) return pos + len;
#endif
  guess = len;
  ++misses;
  return pos + len;
}

// Returns the stored name of a header that ScanHeader accepted.
inline std::string_view HeaderName(const unsigned char* p) {
  return {reinterpret_cast<const char*>(p + central_header::kName), central_header::kNameLength(p)};
}

// Decodes a header that ScanHeader accepted.
CentralHeader DecodeHeader(const unsigned char* p);

// Walks the central directory's headers in stored order. The file is read in pieces into
// one buffer that is reused as the walk goes on, so the memory a walk takes does not grow
// with the directory, and each piece is looked at while it is still in the cache.
class HeaderWalk {
 public:
  // Starts at the file offset `start`, reading into `buf`. When `buf` already holds the
  // `held` file bytes from `buf_off` on, followed by kWalkPadding bytes, and `start` lies
  // among them, they are used first.
  HeaderWalk(const Source& src, uint64_t start, std::string& buf, uint64_t buf_off = 0,
             size_t held = 0);

  // Moves to the next header. On kOk, `header` points at it until the next call, and
  // kWalkPadding readable bytes follow it. kNotHeader and kShort end the walk; kFailed
  // means that the file could not be read, and Error tells why.
  HeaderScan Next(const unsigned char*& header) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data()) + pos_;
    size_t len = 0;
    const HeaderScan scan = ScanHeader(p, held_ - pos_, len);
    if (scan == HeaderScan::kShort) return nextAfterFill(header);
    if (scan == HeaderScan::kOk) {
      header = p;
      last_ = buf_off_ + pos_;
      pos_ += len;
    }
    return scan;
  }

  // The bytes not walked yet, for a caller that walks a run of headers itself: Here()
  // points at the next header's place, Left() bytes of the file are there, and
  // kWalkPadding readable bytes follow them. Advance passes over the headers it walked.
  const unsigned char* Here() const {
    return reinterpret_cast<const unsigned char*>(buf_.data()) + pos_;
  }
  size_t Left() const { return held_ - pos_; }
  uint64_t HereOffset() const { return buf_off_ + pos_; }
  void Advance(size_t n) { pos_ += n; }

  // Reads the next piece of the file after the bytes left. Returns kOk when more bytes
  // came, kShort at the end of the file, kFailed when the file could not be read.
  HeaderScan Refill();

  // Returns why Next or Refill gave kFailed; only then is there a reason.
  const Error& error() const { return *error_; }  // NOLINT(bugprone-unchecked-optional-access)

  // Returns the file offset of the header that Next gave last.
  uint64_t Offset() const { return last_; }

  // Returns the file offset of the bytes in the buffer, and how many there are.
  uint64_t BufferOffset() const { return buf_off_; }
  size_t Held() const { return held_; }

  // Reads the `n` bytes of the file at `offset` into `buf`, followed by kWalkPadding zero
  // bytes, and returns how many it read.
  static Result<size_t> Load(const Source& src, std::string& buf, uint64_t offset, uint64_t n);

 private:
  HeaderScan nextAfterFill(const unsigned char*& header);
  Status fill();

  const Source& src_;
  std::string& buf_;
  uint64_t buf_off_;  // file offset of buf_[0]
  size_t held_;       // file bytes in buf_
  size_t pos_;        // where the next header begins in buf_
  uint64_t last_ = 0;
  std::optional<Error> error_;
};

// Reports whether the host system and the external attributes of `h` mark it as a
// directory: a Unix-type host (3, 19) with the directory file type, or a DOS-type host
// (0, 11, 14) with the directory attribute bit.
bool AttributesSayDirectory(const CentralHeader& h);

}  // namespace platform::zip
