// The directory for temporary files, nameless files in it, and the bound on what the
// process may write there.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/fs/unique_fd.h"

namespace platform::fs {

// Returns the directory for temporary files: $TMPDIR when it is set and not empty, else
// /var/tmp, which unlike /tmp is disk-backed on most systems. Read once per process.
const std::string& TempDir();

namespace internal {

// Returns the directory for temporary files when TMPDIR is `tmpdir` (nullptr: not set).
std::string TempDirFor(const char* tmpdir);

}  // namespace internal

// Creates a file in `dir` for reading and writing that has no name, so that nobody else
// can open it and it goes away with its last descriptor. Fails with the path error "open"
// and the system's reason.
Result<UniqueFd> OpenUnlinkedTemp(const std::string& dir);

// The bytes that the process may hold in temporary files in one directory's file system,
// so that clients that never read what was staged for them cannot fill it: at most
// kTempSpaceMost, and never more than a tenth of the space that the file system has free
// at the moment of taking, so that staging always leaves nine tenths of that free to
// everything else. Safe from any thread.
class TempSpace {
 public:
  static constexpr uint64_t kTempSpaceMost = uint64_t{1} << 30;

  explicit TempSpace(std::string dir, uint64_t most = kTempSpaceMost)
      : dir_(std::move(dir)), most_(most) {}

  // Takes room for `n` more bytes; false, taking nothing, when the bound has no room for
  // them or the file system cannot be asked.
  bool Take(uint64_t n);
  void Give(uint64_t n);
  uint64_t Used();
  const std::string& Dir() const { return dir_; }

  // Returns the budget of TempDir().
  static TempSpace& Shared();

 private:
  const std::string dir_;
  const uint64_t most_;
  std::mutex mu_;
  uint64_t used_ = 0;  // guarded by mu_
};

}  // namespace platform::fs
