// Bytes built up by appending, the first of them in memory and the rest in an unlinked
// temporary file, so that a large body costs reclaimable page cache instead of heap, also
// while it waits for a slow reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs/temp_space.h"
#include "platform/fs/unique_fd.h"
#include "platform/memory/memory_budget.h"

namespace platform::fs {

// Returns "no room to stage the body", carrying ENOSPC: neither the temporary files' space
// nor the fallback memory had room.
Error ErrNoRoom();

class SpillBuffer {
 public:
  // Keeps up to `memory_limit` bytes in memory; the bytes after them go to a temporary file
  // in the directory of `space`, created on the first byte that needs it, as far as `space`
  // has room. When the file cannot be created or written, or `space` has no room, the bytes
  // stay in memory as far as `fallback` has room.
  explicit SpillBuffer(size_t memory_limit, TempSpace& space = TempSpace::Shared(),
                       memory::MemoryBudget& fallback = memory::SpillFallbackBudget());
  ~SpillBuffer();
  SpillBuffer(const SpillBuffer&) = delete;
  SpillBuffer& operator=(const SpillBuffer&) = delete;

  // Sets aside room for `n` more bytes beyond the memory limit, in the file's space or
  // else in the fallback memory, so that a body of known size is refused at once instead
  // of part way. Fails with ErrNoRoom, taking nothing, when neither has the room.
  Status Reserve(uint64_t n);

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
  // Takes room in the file's space for `n` more bytes of the file.
  bool fileRoom(uint64_t n);
  // Takes room in the fallback budget for `n` more bytes of memory.
  bool memoryRoom(uint64_t n);
  // Gives up the file after it failed with `why`: what it holds and `bytes` after it go
  // to memory.
  Status moveToMemory(std::string_view bytes, Error why);
  Status toMemory(std::string_view bytes, const Error& why);
  // Lets go of every byte and all the room taken, after a failure or at the end.
  void release();
  Status fail(Error err);

  const size_t memory_limit_;
  TempSpace& space_;
  memory::MemoryBudget& fallback_;
  std::string memory_;
  std::string pending_;  // bytes for the file, written in large pieces
  UniqueFd file_;
  uint64_t file_length_ = 0;
  uint64_t space_held_ = 0;  // bytes of `space_` taken, for the file
  uint64_t borrowed_ = 0;    // bytes of the fallback budget taken
  // Why the file failed; the bytes go to memory from then on.
  std::optional<Error> file_error_;
};

}  // namespace platform::fs
