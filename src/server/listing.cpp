#include "server/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/url.h"
#include "platform/logging/log.h"
#include "server/conditional.h"
#include "server/mod_time.h"
#include "server/reply.h"

namespace server {
namespace http = platform::http;

namespace {

struct Entry {
  std::string name;
  bool dir = false;
};

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

std::error_code errnoCode(int errnum) { return {errnum, std::generic_category()}; }

// Reads every entry of `dir` except "." and "..", each with its own kind.
platform::Result<std::vector<Entry>> readEntries(platform::UniqueFd dir, std::string_view path) {
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(dir.Get()));
  if (!stream) return platform::Fail(platform::PathError("read", path, errnoCode(errno)));
  // The stream owns the descriptor from here on.
  (void)dir.Release();

  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (e == nullptr) {
      if (errno != 0) return platform::Fail(platform::PathError("read", path, errnoCode(errno)));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave the kind to a stat call; the entry itself counts, not what
      // a link points to.
      struct stat st {};
      if (::fstatat(::dirfd(stream.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was read
        return platform::Fail(platform::PathError("read", path, errnoCode(errno)));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(Entry{std::string(name), is_dir});
  }
  return entries;
}

}  // namespace

void ServeListing(http::ResponseWriter& w, const http::Request& req, platform::UniqueFd dir,
                  const timespec& modtime, std::string_view path) {
  if (TestIfModifiedSince(req, modtime) == Condition::kFalse) {
    WriteNotModified(w);
    return;
  }
  SetLastModified(w.Headers(), modtime);

  platform::Result<std::vector<Entry>> entries = readEntries(std::move(dir), path);
  if (!entries) {
    platform::logging::Print("http: error reading directory: " + entries.error().Message());
    WriteError(w, "Error reading directory", 500);
    return;
  }
  std::sort(entries->begin(), entries->end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  std::string body =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  std::string href;
  for (const Entry& e : *entries) {
    // The link is URL-escaped first and then HTML-escaped, so that the browser's decoding
    // of character references (a name such as "javascript&colon;x") cannot turn it into
    // another URL: "&" stays "&amp;" in the attribute.
    href.clear();
    http::AppendRelativeRef(href, e.name);
    body.append("<a href=\"");
    AppendHtmlEscaped(body, href);
    if (e.dir) body.push_back('/');
    body.append("\">");
    AppendHtmlEscaped(body, e.name);
    if (e.dir) body.push_back('/');
    body.append("</a>\n");
  }
  body.append("</pre>\n");
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace server
