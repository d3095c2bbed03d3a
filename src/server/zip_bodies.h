// The bodies of archive entries that are sent as their clients read them, straight from
// the archive: a stored entry's bytes, and a deflated entry inflated a second time. Both
// keep the archive open until the response has gone, and both end the body short, which a
// client sees as a failed transfer, when the archive was written to since it was checked
// or the second inflation does not match the first.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/http/body_stream.h"
#include "platform/memory/memory_budget.h"
#include "platform/zip/archive.h"
#include "platform/zip/entry_stream.h"

namespace server {

// Sends the data of a stored entry, checked before, from the archive's descriptor without
// copying it. Its last byte goes out only once the archive is seen unchanged after the
// others have gone.
class StoredEntryBody final : public platform::http::BodyStream {
 public:
  // Sends the entry `e` of `archive`.
  StoredEntryBody(std::unique_ptr<platform::zip::Archive> archive, const platform::zip::Entry& e);

  platform::Result<Piece> Next() override;

 private:
  std::unique_ptr<platform::zip::Archive> archive_;
  const platform::zip::Source& src_;
  uint64_t offset_;  // of the next byte to send
  uint64_t left_;    // bytes still to send
};

// Sends a deflated entry, checked before, inflating it again a piece at a time as the
// client takes the pieces. Its last piece goes out only once the whole content has passed
// its checks again and the archive is seen unchanged.
class InflatedEntryBody final : public platform::http::BodyStream {
 public:
  // What one such body holds at most between two pieces: the inflate state and its window,
  // (87 KB), the input piece and the output piece (16 KiB each), with room to spare.
  static constexpr uint64_t kStateBytes = 128 << 10;

  // Sends the entry `e` of `archive`, holding `grant` of the stream state budget.
  InflatedEntryBody(std::unique_ptr<platform::zip::Archive> archive, const platform::zip::Entry& e,
                    platform::memory::MemoryBudget::Grant grant);

  platform::Result<Piece> Next() override;

 private:
  static constexpr size_t kOutputPiece = 16 << 10;

  std::unique_ptr<platform::zip::Archive> archive_;
  const platform::zip::Source& src_;
  uint64_t size_;
  platform::zip::ContentStream stream_;
  platform::memory::MemoryBudget::Grant grant_;
  std::unique_ptr<std::array<char, kOutputPiece>> piece_;
};

}  // namespace server
