// The end-of-central-directory record, with its ZIP64 locator and record: where the
// central directory of an archive lies.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/zip/source.h"

namespace platform::zip {

struct DirectoryLocation {
  uint64_t start = 0;  // file offset of the first central-directory header
  uint64_t size = 0;   // the directory's size as the end record gives it
  uint64_t count = 0;  // the number of headers the end record announces
  uint64_t base = 0;   // file offset where the archive begins: the bytes in front of it
};

// Searches the last 1,024 bytes of the file, then the last 66,560, for the end record and
// returns where the central directory lies. `tail` holds the file's last bytes: at least
// 1,024, or the whole of a smaller file. Offsets in the archive count from `base`, which is
// not 0 when something (an extractor stub) was put in front of the archive.
Result<DirectoryLocation> LocateDirectory(const Source& src, std::string_view tail);

}  // namespace platform::zip
