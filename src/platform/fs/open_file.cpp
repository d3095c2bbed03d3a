/*
 * Opens a path, takes its status from the descriptor rather than from the path, so both describe
 * the same file, and then refuses the kinds the caller excluded.
 */
#include "platform/fs/open_file.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "platform/fs/syscall.h"

namespace platform::fs {

Result<OpenedFile> OpenFile(const std::string& path, FileKinds kinds) {
  const int fd = sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(PathError("open", path, ErrnoCode()));
  // Ownership is taken before any further check, so the early returns below close the descriptor.
  OpenedFile f{UniqueFd(fd)};
  if (::fstat(fd, &f.info) != 0) {
    return Fail(PathError("stat", path, ErrnoCode()));
  }
  const mode_t mode = f.info.st_mode;
  switch (kinds) {
    case FileKinds::kAny:
      break;
    case FileKinds::kNoDirectory:
      if (S_ISDIR(mode)) {
        return Fail(PathError("read", path, std::make_error_code(std::errc::is_a_directory)));
      }
      break;
    case FileKinds::kRegularOrDirectory:
      if (!S_ISREG(mode) && !S_ISDIR(mode)) {
        return Fail(PathError("open", path, Error("not a regular file")));
      }
      break;
  }
  return f;
}

}  // namespace platform::fs
