#include "platform/zip/end_record.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/zip/errors.h"
#include "platform/zip/records.h"

namespace platform::zip {
namespace {

constexpr size_t kFirstSearch = 1024;
constexpr size_t kSecondSearch = 66560;  // the longest comment plus the record, with room

// Returns the offset within `data` of the last end-record signature that leaves room for
// the record's fixed part, or npos.
size_t lastSignature(std::string_view data) {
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

// The end record as found: `window` holds the file's last bytes, the record lies at `rec`
// among them and at `pos` in the file.
struct FoundEnd {
  std::string_view window;
  const unsigned char* rec = nullptr;
  uint64_t pos = 0;
};

// What the end records say of the central directory.
struct Recorded {
  uint64_t count = 0;   // the number of headers
  uint64_t size = 0;    // the directory's size
  uint64_t offset = 0;  // where it begins, from the start of the archive
  uint64_t end = 0;     // the file offset where the end records begin
};

// The first step: searches the last 1,024 bytes of the file, then the last 66,560, for the
// end record, reading them into `wide` when `tail` holds too few, and checks its comment's
// length.
Result<FoundEnd> findEndRecord(const Source& src, std::string_view tail, std::string& wide) {
  const uint64_t size = src.Size();
  std::string_view window = tail.substr(tail.size() - std::min(tail.size(), kFirstSearch));
  size_t at = lastSignature(window);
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
    at = lastSignature(window);
  }
  if (at == std::string_view::npos) return Fail(ErrFormat());
  // The window always ends where the file ends, unless the file shrank meanwhile.
  const FoundEnd found{window, reinterpret_cast<const unsigned char*>(window.data() + at),
                       size - window.size() + at};
  const uint16_t comment_len = end_record::kCommentLength(found.rec);
  if (comment_len > size - found.pos - kEndLen) return Fail(ErrCommentLength());
  return found;
}

// The second step: when a ZIP64 locator comes right before the end record, takes what the
// ZIP64 end record says instead of what `r` holds from the end record.
Status readZip64(const Source& src, const FoundEnd& end, Recorded& r) {
  if (end.pos < kEnd64LocatorLen) return {};
  unsigned char scratch[kEnd64Len];
  const uint64_t locator_pos = end.pos - kEnd64LocatorLen;
  auto locator = bytesAt(src, end.window, locator_pos, kEnd64LocatorLen, scratch);
  if (!locator) return Fail(std::move(locator.error()));
  if (*locator == nullptr || end64_locator::kSignature(*locator) != kEnd64LocatorSignature) {
    return {};
  }
  const uint64_t recorded = end64_locator::kEnd64Offset(*locator);
  // With bytes in front of the archive the recorded offset is short by their length; the
  // record then normally sits right before the locator.
  const uint64_t candidates[2] = {recorded,
                                  locator_pos >= kEnd64Len ? locator_pos - kEnd64Len : UINT64_MAX};
  for (const uint64_t pos : candidates) {
    if (src.Available(pos, kEnd64Len) < kEnd64Len) continue;
    auto got = bytesAt(src, end.window, pos, kEnd64Len, scratch);
    if (!got) return Fail(std::move(got.error()));
    if (*got == nullptr || end64_record::kSignature(*got) != kEnd64Signature) continue;
    r.count = end64_record::kCount(*got);
    r.size = end64_record::kDirectorySize(*got);
    r.offset = end64_record::kDirectoryOffset(*got);
    r.end = pos;
    return {};
  }
  return Fail(ErrFormat());
}

// The third step: works out where the archive begins and checks that the directory lies
// within the file.
Result<DirectoryLocation> placeDirectory(const Source& src, const Recorded& r) {
  const uint64_t size = src.Size();
  DirectoryLocation loc;
  loc.count = r.count;
  loc.size = r.size;
  // The directory normally ends where the end records begin; when it is recorded further
  // ahead, the difference is the length of what was put in front of the archive.
  if (r.size <= r.end && r.offset < r.end - r.size) {
    const uint64_t base = r.end - r.size - r.offset;
    unsigned char sig[4];
    auto got = src.ReadAt(sig, sizeof sig, base + r.offset);
    if (!got) return Fail(std::move(got.error()));
    if (*got == sizeof sig && central_header::kSignature(sig) == kCentralHeaderSignature) {
      loc.base = base;
    }
  }
  if (r.offset > size - loc.base) return Fail(ErrFormat());
  loc.start = loc.base + r.offset;
  if (loc.size > size - loc.start) return Fail(ErrFormat());
  return loc;
}

}  // namespace

Result<DirectoryLocation> LocateDirectory(const Source& src, std::string_view tail) {
  std::string wide;
  auto end = findEndRecord(src, tail, wide);
  if (!end) return Fail(std::move(end.error()));
  Recorded r{.count = end_record::kCount(end->rec),
             .size = end_record::kDirectorySize(end->rec),
             .offset = end_record::kDirectoryOffset(end->rec),
             .end = end->pos};
  if (auto st = readZip64(src, *end, r); !st) return Fail(std::move(st.error()));
  return placeDirectory(src, r);
}

}  // namespace platform::zip
