// Bytes built up by appending, the first of them in memory and the rest in an unlinked
// temporary file, so that a large body costs reclaimable page cache instead of heap, also
// while it waits for a slow reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/fs/unique_fd.h"

namespace platform {

// Bytes that may be held in memory in place of temporary files that cannot be written;
// shared by every buffer that draws on it. Safe from any thread.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}

  // Takes `n` bytes of the budget; false, taking nothing, when fewer are left.
  bool Take(uint64_t n);
  void Give(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  uint64_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// Returns the process-wide budget for bytes that could not be staged in a file: 64 MiB,
// a few large bodies' worth, so that a full or missing staging directory degrades to
// memory use that stays bounded instead of failing every large response at once.
MemoryBudget& SpillFallbackBudget();

// Returns the directory for temporary files: $TMPDIR when it is set and not empty, else
// /var/tmp, which unlike /tmp is disk-backed on most systems. Read once per process.
const std::string& TempDir();

// Creates a file in `dir` for reading and writing that has no name, so that nobody else
// can open it and it goes away with its last descriptor. Fails with the path error "open"
// and the system's reason.
Result<UniqueFd> OpenUnlinkedTemp(const std::string& dir);

class SpillBuffer {
 public:
  // Keeps up to `memory_limit` bytes in memory; the bytes after them go to a temporary file
  // in `dir`, created on the first byte that needs it. When the file cannot be created or
  // written, the bytes stay in memory as long as `fallback` allows.
  explicit SpillBuffer(size_t memory_limit, const std::string& dir = TempDir(),
                       MemoryBudget& fallback = SpillFallbackBudget());
  ~SpillBuffer();
  SpillBuffer(const SpillBuffer&) = delete;
  SpillBuffer& operator=(const SpillBuffer&) = delete;

  // Appends `bytes`. Fails, with the error that kept them out of the file, when they can
  // go neither to the file nor to memory; the buffer is then of no further use.
  Status Append(std::string_view bytes);

  // Writes out the bytes still pending for the file. Call once, after the last Append and
  // before File is read.
  Status Finish();

  // The buffer's bytes are Memory() followed by FileLength() bytes of File() from offset 0.
  std::string_view Memory() const { return memory_; }
  int File() const { return file_.Get(); }
  uint64_t FileLength() const { return file_length_; }
  uint64_t Size() const { return memory_.size() + file_length_ + pending_.size(); }

 private:
  Status flush();
  // Moves what the file holds back into memory after it failed with `err`.
  Status unspill(Error err);
  Status toMemory(std::string_view bytes, const Error& why);

  const size_t memory_limit_;
  const std::string dir_;
  MemoryBudget& fallback_;
  std::string memory_;
  std::string pending_;  // bytes for the file, written in large pieces
  UniqueFd file_;
  uint64_t file_length_ = 0;
  uint64_t borrowed_ = 0;  // bytes of the fallback budget held
  // Why the file failed; the bytes go to memory from then on.
  std::optional<Error> file_error_;
};

}  // namespace platform
