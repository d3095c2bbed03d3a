#include "platform/http/multipart.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/http/header.h"

namespace platform::http {
namespace {

// A part at least this long goes out by sendfile; a shorter one is copied beside its
// neighbours, since a pread into the batch costs less than the two calls a part of its own
// would take.
constexpr uint64_t kSendFileMinPart = 16 << 10;

constexpr std::string_view kContentRange = "Content-Range: bytes ";
constexpr std::string_view kContentType = "\r\nContent-Type: ";

size_t digits(int64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

void appendNumber(std::string& out, int64_t v) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, v).ptr);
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

// The part's header lines and the empty line after them, without the delimiter.
size_t partHeadSize(const ByteRange& r, int64_t size, size_t type) {
  return kContentRange.size() + digits(r.first) + 1 + digits(r.Last()) + 1 + digits(size) +
         kContentType.size() + type + 4;
}

void appendPartHead(std::string& out, const ByteRange& r, int64_t size, std::string_view type) {
  out.append(kContentRange);
  appendNumber(out, r.first);
  out.push_back('-');
  appendNumber(out, r.Last());
  out.push_back('/');
  appendNumber(out, size);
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
  constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof raw; ++i) {
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 0xF];
  }
  return {};
}

uint64_t MultipartLength(std::string_view ranges, int64_t size, std::string_view type,
                         std::string_view boundary) {
  const size_t type_size = FieldValueSize(type);
  ByteRangeScanner scan(ranges, size);
  ByteRange r;
  uint64_t total = 0;
  bool first = true;
  while (scan.Next(r) == ByteRangeScanner::Step::kRange) {
    total += delimiterSize(first, boundary.size()) + partHeadSize(r, size, type_size) +
             static_cast<uint64_t>(r.length);
    first = false;
  }
  return total + closeSize(boundary.size());
}

MultipartRanges::MultipartRanges(UniqueFd file, std::string_view ranges, int64_t size,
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

Status MultipartRanges::copyFile(size_t n, size_t at) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(file_.Get(), buf_.get() + at + done, n - done,
                                static_cast<off_t>(offset_ + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(ErrnoError(errno));
    // The file has shrunk since its size was taken.
    if (got == 0) return Fail(ErrnoError(EIO));
    done += static_cast<size_t>(got);
  }
  offset_ += n;
  left_ -= n;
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
      if (auto st = copyFile(n, fill); !st) return Fail(std::move(st.error()));
      fill += n;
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
