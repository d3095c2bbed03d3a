// The local header in front of an entry's data, read with as much of what follows it as a
// small entry takes: where the data begins and, for a small entry, the data itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/zip/central_directory.h"
#include "platform/zip/entry_data.h"
#include "platform/zip/errors.h"
#include "platform/zip/pooled_buffer.h"
#include "platform/zip/source.h"

namespace platform::zip {

// An entry whose local header, data and data descriptor take at most this much is read
// in one piece.
inline constexpr uint64_t kWindowMost = 1 << 20;

// File bytes that an earlier read left in a buffer: `buf`, which holds the file from
// `offset` on, has them from its index `from` to `to`.
struct HeldBytes {
  const std::string* buf = nullptr;
  uint64_t offset = 0;
  size_t from = 0;
  size_t to = 0;
};

// The file from an entry's local header on, as far as it was read with the header: for a
// small entry, its data and data descriptor too.
struct LocalWindow {
  PooledBuffer bytes{PooledBuffer::Slot::kInput};
  uint64_t offset = 0;  // the file offset of bytes[0], where the local header begins
  bool to_eof = false;  // the read that brought the bytes reached the end of the file

  Window View() const { return {offset, *bytes, to_eof}; }
};

// Reads the local header of the entry whose central-directory header is `h`, decoded from
// `header`, in an archive that begins at the file offset `base`, into `w`, and returns the
// file offset of the entry's data. Takes the bytes from `held` when it holds all that the
// read asks for, or all up to the file's end. The name and extra field of the local header
// are expected to be as long as in the central directory; where they are not, the entry's
// data is read on its own later. Fails with "EOF" for a header at or past the file's end,
// the path error "read" and the system's reason, "unexpected EOF" for a file that ends
// inside the header, and "zip: not a valid zip file" without the header's signature.
// The window is filled in place, since a move would give its buffer's spare back twice,
// and the reading is inlined into Archive::Lookup: both cost every lookup of a file some
// tens of instructions (callgrind).
[[gnu::always_inline]] inline Result<uint64_t> ReadLocalHeader(const Source& src, uint64_t base,
                                                               const unsigned char* header,
                                                               const CentralHeader& h,
                                                               const HeldBytes& held,
                                                               LocalWindow& w) {
  const uint64_t size = src.Size();
  if (h.local_offset >= size - base) return Fail(ErrEof());
  const uint64_t start = base + h.local_offset;
  // The local header is read with the data after it when the entry is small, which saves
  // a read.
  const uint64_t span = kLocalHeaderLen + h.name.size() + central_header::kExtraLength(header) +
                        h.compressed_size + kDescriptorLen;
  const size_t want = span <= kWindowMost ? static_cast<size_t>(span) : kLocalHeaderLen;
  Result<size_t> got = size_t{0};
  if (start >= held.offset + held.from && start - held.offset < held.to) {
    // An earlier read brought these bytes already, as far as the file has them.
    const auto at = static_cast<size_t>(start - held.offset);
    const size_t have = std::min(want, held.to - at);
    const bool to_end = held.offset + held.to == size;
    if (have == want || to_end) {
      w.bytes->assign(*held.buf, at, have);
      got = have;
    }
  }
  if (*got == 0) got = src.ReadInto(*w.bytes, 0, start, want);
  if (!got) return Fail(std::move(got.error()));
  if (*got == 0) return Fail(ErrEof());
  if (*got < kLocalHeaderLen) return Fail(ErrUnexpectedEof());
  w.offset = start;
  w.to_eof = *got < want;
  const auto* local = reinterpret_cast<const unsigned char*>(w.bytes->data());
  if (local_header::kSignature(local) != kLocalHeaderSignature) return Fail(ErrFormat());
  return start + kLocalHeaderLen + local_header::kNameLength(local) +
         local_header::kExtraLength(local);
}

}  // namespace platform::zip
