#include "config/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/text/unicode.h"

namespace config {
namespace {

enum class Kind { kDirectory, kConfigCandidate, kSpecial };

struct Entry {
  std::string name;
  Kind kind;
};

Kind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::kDirectory;
  if (S_ISREG(mode) || S_ISLNK(mode)) return Kind::kConfigCandidate;
  return Kind::kSpecial;
}

// Trusts the type that readdir reports and asks fstatat only for DT_UNKNOWN, which some file
// systems return for every entry. AT_SYMLINK_NOFOLLOW keeps both ways in agreement: a link to a
// directory stays a candidate file, so walk can't run round a cycle of links.
Kind kindOf(const dirent& d, int dir_fd) {
  switch (d.d_type) {
    case DT_DIR:
      return Kind::kDirectory;
    case DT_REG:
    case DT_LNK:
      return Kind::kConfigCandidate;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(dir_fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // It vanished or cannot be examined; opening it later says why.
        return Kind::kConfigCandidate;
      }
      return kindOfMode(st.st_mode);
    }
    default:
      return Kind::kSpecial;
  }
}

platform::Error listError(std::string_view op, const std::string& dir, int errnum) {
  return platform::PathError(op, dir, platform::ErrnoCode(errnum));
}

platform::Result<std::vector<Entry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return platform::Fail(listError("open", dir, errno));
  std::vector<Entry> entries;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and sets errno only on failure.
    // Clearing it before each call tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Entry{std::string(name), kindOf(*e, ::dirfd(d))});
  }
  ::closedir(d);
  // A failed read drops the entries gathered so far, so callers never work from a partial listing.
  if (err != 0) return platform::Fail(listError("read", dir, err));
  // readdir promises no order. Sorting makes the file order repeatable, which matters because the
  // first of two locations with the same path counts.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Looks at the last dot only: "a.ini.bak" is refused, while "A.INI" and a file named just ".ini"
// are accepted.
bool hasConfigExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return platform::text::ToLower(name.substr(dot)) == ".ini";
}

// Appends the configuration files in and below `dir` to `out`, in the order of their
// names. Fails, having added nothing, when `dir` itself cannot be listed.
platform::Status walk(const std::string& dir, std::vector<std::string>& out) {
  // The listing is read whole and closed before descending, so the depth of the tree
  // never decides how many directories are open at once.
  auto entries = listDir(dir);
  if (!entries) return platform::Fail(entries.error());
  for (const Entry& e : *entries) {
    switch (e.kind) {
      case Kind::kDirectory:
        // A subdirectory that cannot be listed is skipped; the walk fails only before it
        // has added anything.
        (void)walk(joinPath({dir, e.name}), out);
        break;
      case Kind::kConfigCandidate:
        if (hasConfigExtension(e.name)) out.push_back(joinPath({dir, e.name}));
        break;
      case Kind::kSpecial:
        // FIFOs, sockets and devices are skipped, whatever their name: opening or reading
        // one could wait for ever or never end. A link to one is caught when it is opened.
        break;
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> configDirs() {
  std::string home;
  // A variable that is set but empty counts as unset.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    home = xdg;
  } else {
    const char* h = std::getenv("HOME");
    home = joinPath({h != nullptr ? h : "", ".config"});
  }
  return {joinPath({home, kVendor, "Vondralith"}), joinPath({"/etc", kVendor, "Vondralith"})};
}

std::vector<std::string> configFiles(const std::vector<std::string>& dirs) {
  std::vector<std::string> files;
  for (const std::string& dir : dirs) {
    if (auto found = findConfigFiles(dir)) {
      files.insert(files.end(), std::make_move_iterator(found->begin()),
                   std::make_move_iterator(found->end()));
    }
  }
  return files;
}

platform::Result<std::vector<std::string>> findConfigFiles(const std::string& dir) {
  std::vector<std::string> files;
  if (auto st = walk(dir, files); !st) return platform::Fail(st.error());
  return files;
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (const std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return joined;
  return cleanFilePath(joined);
}

std::string cleanFilePath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::string out = rooted ? "/" : "";
  // Where ".." may no longer remove an element: past the root, or past leading ".."s.
  std::size_t floor = out.size();
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        const auto slash = out.rfind('/');
        out.resize(slash == std::string::npos || slash < floor ? floor : slash);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        floor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(elem);
  }
  return out.empty() ? "." : out;
}

}  // namespace config
