#include "server/file_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.h"
#include "platform/fs/io.h"
#include "platform/fs/open_file.h"
#include "platform/fs/unique_fd.h"
#include "platform/http/byte_range.h"
#include "platform/http/date.h"
#include "platform/http/header.h"
#include "platform/http/multipart.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/url.h"
#include "platform/text/decimal.h"
#include "platform/text/unicode.h"
#include "server/clean_path.h"
#include "server/conditional.h"
#include "server/content_type.h"
#include "server/index_page.h"
#include "server/listing.h"
#include "server/mod_time.h"
#include "server/range_selection.h"
#include "server/reply.h"

namespace server {
namespace http = platform::http;

namespace {

// Buffers for the path texts of one request, kept per thread so that a request does not
// allocate once they have grown to the usual path lengths.
struct Scratch {
  std::string upath;
  std::string name;
  std::string file;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Answers a failure to open or inspect a file: a missing object 404, a refusal 403,
// everything else 500.
void writeFileError(http::ResponseWriter& w, const platform::Error& err) {
  if (platform::IsNotExist(err) || platform::Is(err, std::errc::not_a_directory)) {
    NotFound(w);
    return;
  }
  if (platform::Is(err, std::errc::permission_denied)) {
    WriteError(w, "403 Forbidden", 403);
    return;
  }
  WriteError(w, "500 Internal Server Error", 500);
}

// Answers with a 301 to the relative reference `target`, keeping the query.
void localRedirect(http::ResponseWriter& w, const http::Request& req, std::string_view target) {
  std::string location(target);
  if (!req.url.raw_query.empty()) location.append("?").append(req.url.raw_query);
  w.Headers().Set("Location", location);
  w.WriteHeader(301);
}

// Returns the last element of the rooted path `p`, ignoring trailing slashes; "/" when
// there is none.
std::string_view lastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  return p.substr(p.rfind('/') + 1);
}

// A file of at most this many bytes is read whole when its type has to be sniffed, so that
// the one read gives the body as well.
constexpr size_t kWholeSampleLimit = 16 << 10;
static_assert(kSniffLen <= kWholeSampleLimit);

// Reads the start of `f`, a file of `size` bytes: all of it when it is small, else
// kSniffLen bytes; at least kSniffLen are asked for, so that a file without a size (a
// FIFO) is found out. pread leaves the file offset alone, so nothing needs rewinding before
// the body is sent. A read error just ends the sample early; nothing is returned for a
// file that cannot be read at an offset (a FIFO or a socket), whose sample could not be
// sent again as part of the body. The sample stays valid until the thread's next call.
std::optional<std::string_view> readSample(const platform::fs::UniqueFd& f, uint64_t size) {
  // On the heap, not in the thread's static storage: the C library zeroes that storage for
  // every thread it starts, and 16 KiB of it cost each thread four page faults at start-up
  // whether it ever serves a file or not (72 of them with 17 threads).
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(kWholeSampleLimit);
  const size_t want =
      size <= kWholeSampleLimit ? std::max(static_cast<size_t>(size), kSniffLen) : kSniffLen;
  // A file that fails to read part-way is sniffed from what was read.
  const platform::fs::ReadAtResult r =
      platform::fs::ReadAt(f.Get(), std::span<char>(buf.get(), want), 0);
  if (r.error == std::errc::invalid_seek) return std::nullopt;
  return std::string_view(buf.get(), r.bytes);
}

// Writes the head of the answer that `sel` decides for a content of `size` bytes of type
// `type`, modified at `mtime`, with every header that the preconditions left to it;
// `preset_type` when the type is a wrapper's, already on the response. A 416 gets its body
// here too, and false.
bool writeHeaders(http::ResponseWriter& w, const RangeSelection& sel, std::string_view type,
                  bool preset_type, uint64_t size, const timespec& mtime) {
  using Kind = RangeSelection::Kind;
  if (sel.kind == Kind::kInvalid || sel.kind == Kind::kPastEnd) {
    http::Header& h = w.Headers();
    SetLastModified(h, mtime);
    if (!preset_type) h.Set("Content-Type", type);
    if (sel.kind == Kind::kPastEnd) {
      std::string range;
      http::AppendContentRange(range, nullptr, static_cast<int64_t>(size));
      h.Set("Content-Range", range);
    }
    WriteError(w, sel.kind == Kind::kPastEnd ? "invalid range: failed to overlap" : "invalid range",
               416);
    return false;
  }

  // The fields go into the head as they are given, in the order that setting them one after
  // the other into the header map would give; the texts they view stay with the thread for
  // the next request.
  thread_local std::string multipart_type;
  thread_local std::string range;
  std::array<http::HeadField, 5> fields;
  size_t n = 0;
  if (!IsNoModTime(mtime)) {
    fields[n++] = {"Last-Modified", http::CachedHttpDate(mtime.tv_sec), true};
  }
  if (sel.kind == Kind::kMultipart) {
    multipart_type.assign("multipart/byteranges; boundary=").append(sel.Boundary());
    fields[n++] = {"Content-Type", multipart_type, true};
  } else if (!preset_type) {
    // A type from the system's lists may hold any character in a quoted parameter.
    fields[n++] = {"Content-Type", type};
  }
  if (sel.kind == Kind::kOne) {
    range.clear();
    http::AppendContentRange(range, &sel.range, static_cast<int64_t>(size));
    fields[n++] = {"Content-Range", range, true};
  }
  fields[n++] = {"Accept-Ranges", "bytes", true};
  // An encoded whole file has a length on the wire that the file size does not tell.
  std::array<char, 24> length{};
  if (sel.status != 200 || w.Headers().Get("Content-Encoding").empty()) {
    const char* end = std::to_chars(length.data(), length.data() + length.size(), sel.length).ptr;
    fields[n++] = {"Content-Length", std::string_view(length.data(), end), true};
  }
  w.WriteHeaderWith(sel.status, std::span<const http::HeadField>(fields.data(), n));
  return true;
}

// What answers a request: the file it names, a directory's index page in the directory's
// place, or a directory to list; with what of its status the answer needs.
struct Served {
  platform::fs::UniqueFd fd;
  std::string_view name;  // the name that the content type is told by
  bool listing = false;
  timespec mtime{};
  uint64_t size = 0;  // 0 for a file whose size is not known
};

// Returns what the open file `f` answers with, as `name`.
Served servedFrom(platform::fs::OpenedFile& f, std::string_view name, bool listing) {
  const off_t size = f.info.st_size;
  return Served{std::move(f.fd), name, listing, f.info.st_mtim,
                size > 0 ? static_cast<uint64_t>(size) : 0};
}

// Opens what answers for `opened`, the file or directory that the request names as `name`,
// opened from `path`: a directory's index page when it has one. `path` is left naming what
// is served.
Served openServed(platform::fs::OpenedFile& opened, std::string_view name, std::string& path) {
  if (!S_ISDIR(opened.info.st_mode)) return servedFrom(opened, name, false);
  const size_t dir_len = path.size();
  path.append("/").append(kIndexPage);
  platform::Result<platform::fs::OpenedFile> index = platform::fs::OpenFile(path);
  // Any failure with the index page just means the directory is listed instead.
  if (!index) {
    path.resize(dir_len);
    return servedFrom(opened, name, true);
  }
  return servedFrom(*index, kIndexPage, S_ISDIR(index->info.st_mode));
}

// Answers with the content of the file `f`.
void serveFile(http::ResponseWriter& w, const http::Request& req, Served& f) {
  http::Header& h = w.Headers();
  // Last-Modified goes into the head with the other fields; the answers written before
  // them (by the preconditions, or for a file that cannot be sniffed) set it themselves.
  const Preconditions pre = EvaluatePreconditions(w, req, f.mtime);
  if (pre.answered) return;

  const uint64_t size = f.size;
  // The type of the whole content: a wrapper's, kept as it is, else by the extension,
  // else sniffed.
  const bool preset_type = h.Has("Content-Type");
  std::string_view type = h.Get("Content-Type");
  std::string_view sample;
  if (!preset_type) {
    type = TypeByExtension(Extension(f.name));
    if (type.empty()) {
      const std::optional<std::string_view> read = readSample(f.fd, size);
      if (!read) {
        SetLastModified(h, f.mtime);
        WriteError(w, "seeker can't seek", 500);
        return;
      }
      sample = *read;
      type = SniffContentType(sample);
    }
  }

  // Decided first; then every header of the answer is written at once.
  const RangeSelection sel = SelectRange(pre.range, size, type);
  using Kind = RangeSelection::Kind;
  // A multipart answer's parts carry the type that its header loses: a wrapper's type is
  // kept, as the header it stands in is replaced.
  std::string whole_type;
  if (sel.kind == Kind::kMultipart && preset_type) {
    whole_type.assign(type);
    type = whole_type;
  }
  if (!writeHeaders(w, sel, type, preset_type, size, f.mtime)) return;
  if (req.method == "HEAD" || sel.length == 0) return;
  // A failure here means the client has gone; the response just ends.
  if (sel.kind == Kind::kMultipart) {
    (void)w.SendStream(
        std::make_unique<http::MultipartRanges>(std::move(f.fd), pre.range,
                                                static_cast<int64_t>(size), type, sel.Boundary()),
        sel.length);
  } else if (sel.offset + sel.length <= sample.size()) {
    (void)w.Write(sample.substr(sel.offset, sel.length));
  } else {
    (void)w.SendFile(std::move(f.fd), sel.offset, sel.length);
  }
}

// Returns `path` rooted: with a leading "/", put in `buf` when it has none.
std::string_view rootedPath(std::string_view path, std::string& buf) {
  if (path.starts_with('/')) return path;
  buf.assign(1, '/').append(path);
  return buf;
}

// Returns the name that the rooted path `upath` stands for: cleaned, which keeps it inside
// the root whatever the path holds (in `buf` when cleaning changes it), and without a
// trailing "/".
std::string_view cleanName(std::string_view upath, std::string& buf) {
  std::string_view name = upath;
  if (!IsCleanPath(upath)) {
    buf = CleanPath(upath);
    name = buf;
  }
  if (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  return name;
}

// Answers a request whose rooted path `upath` ends in "/" when the file it names is no
// directory, or in none when it is one, with a redirect to the path with the slash put
// right, or with 500 when there is nothing to redirect to. Returns whether it answered.
bool redirectSlash(http::ResponseWriter& w, const http::Request& req, std::string_view upath,
                   bool dir) {
  const bool trailing_slash = upath.ends_with('/');
  if (dir == trailing_slash) return false;
  const std::string_view last = lastElement(upath);
  if (dir) {
    std::string target;
    http::AppendRelativeRef(target, last);
    target.push_back('/');
    localRedirect(w, req, target);
    return true;
  }
  if (last == "/") {
    WriteError(w, "http: attempting to traverse a non-directory", 500);
    return true;
  }
  std::string target = "../";
  http::AppendEscapedPath(target, last);
  localRedirect(w, req, target);
  return true;
}

}  // namespace

void FileServer::ServeHTTP(http::ResponseWriter& w, const http::Request& req) const {
  Scratch& s = scratch();
  const std::string_view upath = rootedPath(req.url.path, s.upath);
  const std::string_view name = cleanName(upath, s.name);

  // Decided on the path alone, so that index pages have exactly one URL. The path begins
  // with "/", so a character stands before any name it ends with.
  if (upath.ends_with(kIndexPage) && upath[upath.size() - kIndexPage.size() - 1] == '/') {
    localRedirect(w, req, "./");
    return;
  }

  const std::string_view rest = name.substr(1);
  if (rest.find('\0') != std::string_view::npos || !platform::text::ValidUtf8(rest)) {
    WriteError(w, "500 Internal Server Error", 500);
    return;
  }
  s.file.assign(root_);
  if (!rest.empty()) s.file.append("/").append(rest);

  platform::Result<platform::fs::OpenedFile> opened = platform::fs::OpenFile(s.file);
  if (!opened) {
    writeFileError(w, opened.error());
    return;
  }
  if (redirectSlash(w, req, upath, S_ISDIR(opened->info.st_mode))) return;

  Served f = openServed(*opened, name, s.file);
  if (f.listing) {
    ServeListing(w, req, std::move(f.fd), f.mtime, s.file);
    return;
  }
  serveFile(w, req, f);
}

}  // namespace server
