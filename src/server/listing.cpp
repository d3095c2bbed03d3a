#include "server/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/fs/spill_buffer.h"
#include "platform/http/spill_body.h"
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

using DirStream = std::unique_ptr<DIR, DirCloser>;

// A directory with more entries than this is listed by the work pool: reading, sorting
// and escaping cost about 1 µs per entry, so the event loop is held for a few
// milliseconds at most.
constexpr size_t kInlineEntries = 4096;

// A listing body longer than this is staged in a temporary file while it is sent (100,000
// entries make about 9 MB); shorter ones are sent from memory.
constexpr size_t kInMemoryBody = 1 << 20;

// Reads at most `most` more entries of `stream` except "." and "..", each with its own kind,
// into `entries`. Returns whether the directory has been read to its end.
platform::Result<bool> readEntries(DIR* stream, std::string_view path, std::vector<Entry>& entries,
                                   size_t most) {
  for (size_t taken = 0; taken < most;) {
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (e == nullptr) {
      if (errno != 0)
        return platform::Fail(platform::PathError("read", path, platform::ErrnoCode(errno)));
      return true;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave the kind to a stat call; the entry itself counts, not what
      // a link points to.
      struct stat st {};
      if (::fstatat(::dirfd(stream), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was read
        return platform::Fail(platform::PathError("read", path, platform::ErrnoCode(errno)));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(Entry{std::string(name), is_dir});
    ++taken;
  }
  return false;
}

void failReading(http::ResponseWriter& w, const platform::Error& err) {
  platform::logging::Print("http: error reading directory: " + err.Message());
  WriteError(w, "Error reading directory", 500);
}

// Adds `body` to `staged`, made on the first call, and empties it.
platform::Status stage(std::unique_ptr<platform::fs::SpillBuffer>& staged, std::string& body) {
  if (!staged) staged = std::make_unique<platform::fs::SpillBuffer>(kInMemoryBody);
  auto st = staged->Append(body);
  body.clear();
  return st;
}

// Reads the rest of `stream` after `entries` and answers with the listing.
void writeListing(http::ResponseWriter& w, DirStream stream, std::vector<Entry> entries,
                  std::string_view path) {
  if (auto done = readEntries(stream.get(), path, entries, SIZE_MAX); !done) {
    failReading(w, done.error());
    return;
  }
  stream.reset();
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  std::string body =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  std::unique_ptr<platform::fs::SpillBuffer> staged;
  platform::Status st;
  std::string href;
  for (const Entry& e : entries) {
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
    if (body.size() >= kInMemoryBody) {
      st = stage(staged, body);
      if (!st) break;
    }
  }
  body.append("</pre>\n");
  if (!staged) {
    w.WriteHeader(200);
    (void)w.Write(body);
    return;
  }
  if (st) st = stage(staged, body);
  if (st) st = staged->Finish();
  if (!st) {
    // The staging error names the temporary directory, which is not the client's to see.
    Busy(w);
    return;
  }
  w.WriteHeader(200);
  const uint64_t size = staged->Size();
  (void)w.SendStream(std::make_unique<http::SpillBody>(std::move(staged)), size);
}

}  // namespace

void ServeListing(http::ResponseWriter& w, const http::Request& req, platform::fs::UniqueFd dir,
                  const timespec& modtime, std::string_view path) {
  if (TestIfModifiedSince(req, modtime) == Condition::kFalse) {
    WriteNotModified(w);
    return;
  }
  SetLastModified(w.Headers(), modtime);

  DirStream stream(::fdopendir(dir.Get()));
  if (!stream) {
    failReading(w, platform::PathError("read", path, platform::ErrnoCode(errno)));
    return;
  }
  // The stream owns the descriptor from here on.
  (void)dir.Release();
  std::vector<Entry> entries;
  auto done = readEntries(stream.get(), path, entries, kInlineEntries);
  if (!done) {
    failReading(w, done.error());
    return;
  }
  if (!*done) {
    w.Offload([stream = std::move(stream), entries = std::move(entries),
               path = std::string(path)](http::ResponseWriter& jw) mutable {
      // Nobody waits for a listing whose client has gone or that the pool had no room for.
      if (jw.StopToken().stop_requested()) {
        Busy(jw);
        return;
      }
      writeListing(jw, std::move(stream), std::move(entries), path);
    });
    return;
  }
  writeListing(w, std::move(stream), std::move(entries), path);
}

}  // namespace server
