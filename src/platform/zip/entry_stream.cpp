/*
 * Produces an entry's content on request, from the inflater for deflated data or straight from the
 * input for stored data. Each piece extends the byte count and CRC-32 kept between calls, and
 * VerifyEnd judges both once the data has ended. Calls must not overlap, since they share that
 * state.
 */
#include "platform/zip/entry_stream.h"

#include <algorithm>

#include "platform/zip/checksum.h"
#include "platform/zip/errors.h"

namespace platform::zip {

ContentStream::ContentStream(const Source& src, const EntryData& e)
    : src_(src),
      e_(e),
      // Stored data is read one byte beyond the declared size, so that too much shows.
      in_(src, Window{}, e.data_offset,
          src.Available(e.data_offset,
                        e.method == kMethodStored
                            ? std::min(e.compressed_size, OneMore(e.uncompressed_size))
                            : e.compressed_size),
          DataInput::Buffer::kOwned) {
  if (e.method != kMethodStored) {
    inflater_.emplace(src, Window{}, e.data_offset, src.Available(e.data_offset, e.compressed_size),
                      e.uncompressed_size);
  }
}

Result<size_t> ContentStream::Next(std::span<char> room) {
  if (failed_) return Fail(*failed_);
  if (done_) return size_t{0};
  auto n = produce(room);
  if (!n) failed_ = n.error();
  return n;
}

Result<size_t> ContentStream::produce(std::span<char> room) {
  // A round may take input yet yield no bytes; it then goes round again, since the caller takes 0
  // for the verified end.
  for (;;) {
    DataEnd end = DataEnd::kNotYet;
    size_t n = 0;
    if (inflater_) {
      auto got = inflater_->Inflate(in_, room, kInputPiece);
      if (!got) return Fail(std::move(got.error()));
      n = *got;
      end = inflater_->Ended();
    } else {
      auto got = in_.NextInto(room);
      if (!got) return Fail(std::move(got.error()));
      n = *got;
      if (n == 0) end = DataEnd::kData;
    }
    if (n > 0) {
      // produced_ never exceeds the declared size, so the subtraction cannot wrap: with 10
      // declared and 8 produced, 2 more pass and 3 fail.
      if (n > e_.uncompressed_size - produced_) return Fail(ErrFormat());
      crc_ = Crc32(crc_, std::string_view(room.data(), n));
      produced_ += n;
      return n;
    }
    if (end != DataEnd::kNotYet) {
      if (auto st = VerifyEnd(src_, e_, Window{}, produced_, crc_, end); !st) {
        return Fail(std::move(st.error()));
      }
      done_ = true;
      return size_t{0};
    }
  }
}

}  // namespace platform::zip
