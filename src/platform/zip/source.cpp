#include "platform/zip/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/fs/io.h"
#include "platform/fs/open_file.h"

namespace platform::zip {
Result<Source> Source::Open(std::string_view path) {
  std::string p(path);
  auto f = fs::OpenFile(p, fs::FileKinds::kNoDirectory);
  if (!f) return Fail(std::move(f.error()));
  const struct stat& st = f->info;
  const uint64_t size =
      S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return Source(std::move(f->fd), std::move(p), st, size);
}

bool Source::Changed() const {
  struct stat now {};
  if (::fstat(fd_.Get(), &now) != 0) return true;
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  // Unlinking a file, as a rename over its path does, changes its change time too, and
  // nothing else: the change time counts only while the link count is as it was.
  return now.st_size != info_.st_size || !same(now.st_mtim, info_.st_mtim) ||
         (now.st_nlink == info_.st_nlink && !same(now.st_ctim, info_.st_ctim));
}

Result<size_t> Source::ReadAt(void* buf, size_t n, uint64_t offset) const {
  const fs::ReadAtResult r =
      platform::fs::ReadAt(fd_.Get(), std::span<char>(static_cast<char*>(buf), n), offset);
  if (r.error) return Fail(PathError("read", path_, r.error));
  return r.bytes;
}

Result<size_t> Source::ReadInto(std::string& buf, size_t keep, uint64_t offset, size_t n,
                                size_t padding) const {
  std::optional<Error> failed;
  size_t got = 0;
  // The length that resize_and_overwrite hands its operation is not used: libstdc++ 12
  // passes the new capacity there when the string leaves its inline storage.
  buf.resize_and_overwrite(keep + n + padding, [&](char* p, size_t) {
    auto r = ReadAt(p + keep, n, offset);
    if (!r) {
      // The operation must return a length, so the error is carried out through failed. With got
      // still 0, buf then holds the kept bytes and the padding.
      failed = std::move(r.error());
    } else {
      got = *r;
    }
    // The padding follows the bytes really read, not the n asked for: keep 4, got 6 of 10 and
    // padding 2 leave a length of 12.
    std::fill_n(p + keep + got, padding, '\0');
    return keep + got + padding;
  });
  if (failed) return Fail(std::move(*failed));
  return got;
}

}  // namespace platform::zip
