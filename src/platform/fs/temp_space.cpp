#include "platform/fs/temp_space.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace platform::fs {

namespace internal {

std::string TempDirFor(const char* tmpdir) {
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/var/tmp";
}

}  // namespace internal

const std::string& TempDir() {
  static const std::string dir = internal::TempDirFor(std::getenv("TMPDIR"));
  return dir;
}

Result<UniqueFd> OpenUnlinkedTemp(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // File systems without unnamed files answer EOPNOTSUPP (or EISDIR on kernels that do not
  // know the flag); a named file unlinked at once does as well there.
  if (errno != EOPNOTSUPP && errno != EISDIR) return Fail(PathError("open", dir, ErrnoCode()));
  std::string name = dir;
  if (name.empty() || name.back() != '/') name.push_back('/');
  name.append(".spill-XXXXXX");
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return Fail(PathError("open", dir, ErrnoCode()));
  UniqueFd owned(named);
  if (::unlink(name.c_str()) != 0) return Fail(PathError("open", dir, ErrnoCode()));
  return owned;
}

bool TempSpace::Take(uint64_t n) {
  // Asked afresh each time: other programs fill and empty the file system too. One call
  // costs a few microseconds, next to the milliseconds of staging a large body.
  struct statvfs fs {};
  if (::statvfs(dir_.c_str(), &fs) != 0) return false;
  const uint64_t free = uint64_t{fs.f_bavail} * fs.f_frsize;
  const std::lock_guard lock(mu_);
  // Bytes already written count twice, in use and missing from the free space, which
  // errs on the side of the file system's other users.
  const uint64_t bound = std::min(most_, free / 10);
  if (n > bound || used_ > bound - n) return false;
  used_ += n;
  return true;
}

void TempSpace::Give(uint64_t n) {
  const std::lock_guard lock(mu_);
  used_ -= n;
}

uint64_t TempSpace::Used() {
  const std::lock_guard lock(mu_);
  return used_;
}

TempSpace& TempSpace::Shared() {
  static TempSpace space(TempDir());
  return space;
}

}  // namespace platform::fs
