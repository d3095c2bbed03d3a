#include "platform/zip/end_record.h"

#include <algorithm>
#include <string>

#include "platform/zip/errors.h"
#include "platform/zip/records.h"

namespace platform::zip {
namespace {

constexpr size_t kFirstSearch = 1024;
constexpr size_t kSecondSearch = 66560;  // the longest comment plus the record, with room

// Returns the offset within `data` of the last end-record signature that leaves room for
// the record's fixed part, or npos.
size_t findEnd(std::string_view data) {
  if (data.size() < kEndLen) return std::string_view::npos;
  for (size_t i = data.size() - kEndLen + 1; i-- > 0;) {
    if (data[i] == 'P' && data[i + 1] == 'K' && data[i + 2] == 5 && data[i + 3] == 6) return i;
  }
  return std::string_view::npos;
}

// Reads the `n` bytes at `offset`, from `tail` when it holds them. Returns nullptr when the
// file holds fewer.
Result<const unsigned char*> bytesAt(const Source& src, std::string_view tail, uint64_t offset,
                                     size_t n, unsigned char* scratch) {
  const uint64_t tail_start = src.Size() - tail.size();
  if (offset >= tail_start && n <= src.Size() - offset) {
    return reinterpret_cast<const unsigned char*>(tail.data() + (offset - tail_start));
  }
  auto got = src.ReadAt(scratch, n, offset);
  if (!got) return Fail(std::move(got.error()));
  if (*got < n) return nullptr;
  return scratch;
}

}  // namespace

Result<DirectoryLocation> LocateDirectory(const Source& src, std::string_view tail) {
  const uint64_t size = src.Size();
  std::string wide;
  std::string_view window = tail.substr(tail.size() - std::min(tail.size(), kFirstSearch));
  size_t at = findEnd(window);
  if (at == std::string_view::npos && window.size() < size) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kSecondSearch));
    if (n <= tail.size()) {
      window = tail.substr(tail.size() - n);
    } else {
      wide.resize(n);
      auto got = src.ReadAt(wide.data(), n, size - n);
      if (!got) return Fail(std::move(got.error()));
      window = std::string_view(wide).substr(0, *got);
    }
    at = findEnd(window);
  }
  if (at == std::string_view::npos) return Fail(ErrFormat());
  // The window always ends where the file ends, unless the file shrank meanwhile.
  const uint64_t end_pos = size - window.size() + at;
  const auto* rec = reinterpret_cast<const unsigned char*>(window.data() + at);

  const uint16_t comment_len = end_record::kCommentLength(rec);
  if (comment_len > size - end_pos - kEndLen) return Fail(ErrCommentLength());

  DirectoryLocation loc;
  loc.count = end_record::kCount(rec);
  loc.size = end_record::kDirectorySize(rec);
  uint64_t offset = end_record::kDirectoryOffset(rec);
  uint64_t dir_end = end_pos;

  unsigned char scratch[kEnd64Len];
  if (end_pos >= kEnd64LocatorLen) {
    auto locator = bytesAt(src, window, end_pos - kEnd64LocatorLen, kEnd64LocatorLen, scratch);
    if (!locator) return Fail(std::move(locator.error()));
    if (*locator != nullptr && end64_locator::kSignature(*locator) == kEnd64LocatorSignature) {
      const uint64_t recorded = end64_locator::kEnd64Offset(*locator);
      const uint64_t locator_pos = end_pos - kEnd64LocatorLen;
      // With bytes in front of the archive the recorded offset is short by their length;
      // the record then normally sits right before the locator.
      const uint64_t candidates[2] = {
          recorded, locator_pos >= kEnd64Len ? locator_pos - kEnd64Len : UINT64_MAX};
      const unsigned char* rec64 = nullptr;
      for (const uint64_t pos : candidates) {
        if (src.Available(pos, kEnd64Len) < kEnd64Len) continue;
        auto got = bytesAt(src, window, pos, kEnd64Len, scratch);
        if (!got) return Fail(std::move(got.error()));
        if (*got != nullptr && end64_record::kSignature(*got) == kEnd64Signature) {
          rec64 = *got;
          dir_end = pos;
          break;
        }
      }
      if (rec64 == nullptr) return Fail(ErrFormat());
      loc.count = end64_record::kCount(rec64);
      loc.size = end64_record::kDirectorySize(rec64);
      offset = end64_record::kDirectoryOffset(rec64);
    }
  }

  // The directory normally ends where the end records begin; when it is recorded further
  // ahead, the difference is the length of what was put in front of the archive.
  if (loc.size <= dir_end && offset < dir_end - loc.size) {
    const uint64_t base = dir_end - loc.size - offset;
    unsigned char sig[4];
    auto got = src.ReadAt(sig, sizeof sig, base + offset);
    if (!got) return Fail(std::move(got.error()));
    if (*got == sizeof sig && central_header::kSignature(sig) == kCentralHeaderSignature) {
      loc.base = base;
    }
  }
  if (offset > size - loc.base) return Fail(ErrFormat());
  loc.start = loc.base + offset;
  if (loc.size > size - loc.start) return Fail(ErrFormat());
  return loc;
}

}  // namespace platform::zip
