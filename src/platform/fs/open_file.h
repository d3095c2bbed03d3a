// Opening a file for reading: the descriptor, what fstat says of it, and the path error
// when either fails or the file is of a kind the caller does not take.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/error.h"
#include "platform/fs/unique_fd.h"

namespace platform::fs {

// The kinds of file that OpenFile hands back; it refuses the others.
enum class FileKinds {
  // Every kind: directories, FIFOs, devices and sockets too.
  kAny,
  // Everything but a directory, which fails as its first read would:
  // "read PATH: is a directory".
  kNoDirectory,
  // Regular files and directories; anything else fails with "open PATH: not a regular file".
  kRegularOrDirectory,
};

struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// Opens `path` read-only and close-on-exec, and reads its status. The open does not block:
// a FIFO is opened without waiting for a writer, and a terminal never becomes the
// controlling one; for regular files and directories this changes nothing. Fails with
// "open PATH: REASON" or "stat PATH: REASON", the system's code as cause, or with the
// refusal that `kinds` describes.
Result<OpenedFile> OpenFile(const std::string& path, FileKinds kinds = FileKinds::kAny);

}  // namespace platform::fs
