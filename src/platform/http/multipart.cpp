#include "platform/http/multipart.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/fs/io.h"
#include "platform/http/header.h"
#include "platform/text/ascii.h"
#include "platform/text/decimal.h"

namespace platform::http {
namespace {

// A part at least this long goes out by sendfile; a shorter one is copied beside its
// neighbours, since a pread into the batch costs less than the two calls a part of its own
// would take.
constexpr uint64_t kSendFileMinPart = 16 << 10;

// Small parts are read in stretches of the file up to this long, so that parts that lie
// together in the file take one pread between them instead of one each; a stretch
// holds at least one small part.
constexpr uint64_t kWindowSize = kSendFileMinPart;

// A part joins the stretch being read when no more than this many bytes lie between it
// and the stretch: reading them costs less than another system call. The parts ahead are
// looked at up to kMaxLookAhead, which bounds the scanning one read can cost.
constexpr uint64_t kMaxGap = 4 << 10;
constexpr int kMaxLookAhead = 1024;

// The part's Content-Range line up to the positions, for the length of a part head.
constexpr std::string_view kContentRange = "Content-Range: bytes ";
constexpr std::string_view kContentType = "\r\nContent-Type: ";

// The number of decimal digits of `v`, which is at least 0. Without a loop of divisions,
// since the length of a body of 300,000 parts takes three of these for each.
size_t digits(int64_t v) {
  static constexpr auto kPowers = [] {
    std::array<uint64_t, 19> p{};
    p[0] = 1;
    for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  const uint64_t u = static_cast<uint64_t>(v) | 1;
  // 1233 / 4096 is just below log10(2), so this is the count of digits or one less.
  const auto guess = static_cast<size_t>((std::bit_width(u) * 1233) >> 12);
  return guess + (u >= kPowers[guess] ? 1 : 0);
}

// "--B\r\n" before the first part, "\r\n--B\r\n" before the others.
size_t delimiterSize(bool first, size_t boundary) { return (first ? 4 : 6) + boundary; }

void appendDelimiter(std::string& out, bool first, std::string_view boundary) {
  if (!first) out.append("\r\n");
  out.append("--").append(boundary).append("\r\n");
}

constexpr size_t closeSize(size_t boundary) { return 8 + boundary; }

void appendClose(std::string& out, std::string_view boundary) {
  out.append("\r\n--").append(boundary).append("--\r\n");
}

// The size of a part's header lines and the empty line after them, without the
// delimiter, is the digits of its positions and this much, which all parts have alike.
size_t partHeadFixed(int64_t size, size_t type) {
  return kContentRange.size() + 1 + 1 + digits(size) + kContentType.size() + type + 4;
}

void appendPartHead(std::string& out, const ByteRange& r, int64_t size, std::string_view type) {
  out.append("Content-Range: ");
  AppendContentRange(out, &r, size);
  out.append(kContentType).append(type).append("\r\n\r\n");
}

}  // namespace

Status NewBoundary(std::span<char, kBoundarySize> out) {
  unsigned char raw[kBoundarySize / 2];
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    got += static_cast<size_t>(n);
  }
  for (size_t i = 0; i < sizeof raw; ++i) {
    out[2 * i] = text::kLowerHexDigits[raw[i] >> 4];
    out[2 * i + 1] = text::kLowerHexDigits[raw[i] & 0xF];
  }
  return {};
}

uint64_t MultipartLength(std::string_view ranges, int64_t size, std::string_view type,
                         std::string_view boundary) {
  const size_t fixed = partHeadFixed(size, FieldValueSize(type));
  ByteRangeScanner scan(ranges, size);
  ByteRange r;
  uint64_t total = 0;
  bool first = true;
  while (scan.Next(r) == ByteRangeScanner::Step::kRange) {
    total += delimiterSize(first, boundary.size()) + digits(r.first) + digits(r.Last()) + fixed +
             static_cast<uint64_t>(r.length);
    first = false;
  }
  return total + closeSize(boundary.size());
}

MultipartRanges::MultipartRanges(fs::UniqueFd file, std::string_view ranges, int64_t size,
                                 std::string_view type, std::string_view boundary)
    : file_(std::move(file)),
      ranges_(ranges),
      boundary_(boundary),
      size_(size),
      scan_(ranges_, size) {
  // The type goes into the body as a header line would go into the head.
  AppendFieldValue(type_, type);
}

void MultipartRanges::startPart(const ByteRange& r) {
  text_.clear();
  text_pos_ = 0;
  appendDelimiter(text_, first_part_, boundary_);
  appendPartHead(text_, r, size_, type_);
  first_part_ = false;
  offset_ = static_cast<uint64_t>(r.first);
  left_ = static_cast<uint64_t>(r.length);
}

Status MultipartRanges::fillWindow() {
  if (!window_) window_ = std::make_unique_for_overwrite<char[]>(kWindowSize);
  uint64_t lo = offset_;
  uint64_t hi = offset_ + left_;
  ByteRangeScanner ahead = scan_;
  ByteRange r;
  for (int i = 0; i < kMaxLookAhead && ahead.Next(r) == ByteRangeScanner::Step::kRange; ++i) {
    const auto first = static_cast<uint64_t>(r.first);
    const uint64_t end = first + static_cast<uint64_t>(r.length);
    const uint64_t gap = first > hi ? first - hi : (end < lo ? lo - end : 0);
    if (static_cast<uint64_t>(r.length) >= kSendFileMinPart || gap > kMaxGap ||
        std::max(hi, end) - std::min(lo, first) > kWindowSize) {
      break;
    }
    lo = std::min(lo, first);
    hi = std::max(hi, end);
  }
  window_at_ = lo;
  const auto want = static_cast<size_t>(hi - lo);
  const fs::ReadAtResult read = fs::ReadAt(file_.Get(), std::span<char>(window_.get(), want), lo);
  // Short when the file has shrunk since its size was taken: the parts past its end fail
  // when they find their bytes missing.
  window_size_ = read.bytes;
  if (read.error) return Fail(ErrnoError(read.error.value()));
  return {};
}

Result<BodyStream::Piece> MultipartRanges::Next() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  size_t fill = 0;
  const auto filled = [&](bool last) {
    return Piece{std::string_view(buf_.get(), fill), -1, 0, 0, last};
  };
  for (;;) {
    if (text_pos_ < text_.size()) {
      const size_t n = std::min(text_.size() - text_pos_, kBufferSize - fill);
      std::memcpy(buf_.get() + fill, text_.data() + text_pos_, n);
      fill += n;
      text_pos_ += n;
      if (text_pos_ < text_.size()) return filled(false);
    }
    if (closed_) return filled(true);
    if (left_ >= kSendFileMinPart) {
      Piece p = filled(false);
      p.file = file_.Get();
      p.file_offset = offset_;
      p.file_length = left_;
      left_ = 0;
      return p;
    }
    if (left_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, kBufferSize - fill));
      if (n == 0) return filled(false);
      const auto held = [&] {
        return offset_ >= window_at_ && offset_ + n <= window_at_ + window_size_;
      };
      if (!held()) {
        if (auto st = fillWindow(); !st) return Fail(std::move(st.error()));
        if (!held()) return Fail(ErrnoError(EIO));
      }
      std::memcpy(buf_.get() + fill, window_.get() + (offset_ - window_at_), n);
      fill += n;
      offset_ += n;
      left_ -= n;
      continue;
    }
    ByteRange r;
    if (scan_.Next(r) == ByteRangeScanner::Step::kRange) {
      startPart(r);
    } else {
      text_.clear();
      text_pos_ = 0;
      appendClose(text_, boundary_);
      closed_ = true;
    }
  }
}

}  // namespace platform::http
