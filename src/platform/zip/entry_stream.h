// An entry's content produced as a reader asks for it, a piece at a time, checked as it
// comes: for sending an entry that was checked before but could not be kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/error.h"
#include "platform/zip/data_input.h"
#include "platform/zip/entry_data.h"
#include "platform/zip/inflate.h"
#include "platform/zip/source.h"

namespace platform::zip {

class ContentStream {
 public:
  // The data is taken in pieces of this size: what a paused stream holds of it.
  static constexpr size_t kInputPiece = 16 << 10;

  // Reads the content of the entry `e` of `src`, which must outlive the stream.
  ContentStream(const Source& src, const EntryData& e);

  // Writes the next content into `room`, which must not be empty, and returns how many
  // bytes it wrote; 0 once the content has ended and passed the checks that ReadEntry
  // makes, with the same errors. An error sticks: every later call fails the same way.
  Result<size_t> Next(std::span<char> room);

  uint64_t Produced() const { return produced_; }

 private:
  Result<size_t> produce(std::span<char> room);

  const Source& src_;
  const EntryData e_;
  DataInput in_;
  std::optional<PieceInflater> inflater_;  // for deflated data
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool done_ = false;
  std::optional<Error> failed_;
};

}  // namespace platform::zip
