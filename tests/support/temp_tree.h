// Scratch files for tests: a temporary directory tree removed again with everything in it,
// and the few file operations the tests make in it. A failure is reported to the running
// test instead of thrown.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testing_support {

// Creates the directory `path` and its missing parents.
inline void MakeDir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "mkdir " << path << ": " << ec.message();
}

// Creates `path` (and its missing parent directories) holding exactly `content`.
inline void WriteFile(const std::filesystem::path& path, std::string_view content) {
  MakeDir(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return;
  }
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
      break;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// Sets the access and modification time of `path`, not following a symbolic link.
inline void SetMtime(const std::filesystem::path& path, std::time_t seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "utimensat " << path << ": " << std::strerror(errno);
  }
}

// Owns a fresh directory under the system's temporary directory.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vondralith-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    root_ = tmpl;
  }
  ~TempTree() {
    if (root_.empty()) return;
    // Restore permissions a test took away, or removal would fail.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes `content` to `rel`, creating the directories on the way; returns its path.
  std::string File(std::string_view rel, std::string_view content) const {
    std::string p = Path(rel);
    WriteFile(p, content);
    return p;
  }
  // Creates the directory `rel` and those on the way; returns its path.
  std::string Dir(std::string_view rel) const {
    std::string p = Path(rel);
    MakeDir(p);
    return p;
  }

 private:
  std::string root_;
};

}  // namespace testing_support
