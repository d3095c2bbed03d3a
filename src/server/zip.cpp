#include "server/zip.h"

#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/errors/error.h"
#include "platform/logging/log.h"
#include "platform/zip/archive.h"
#include "server/content_type.h"
#include "server/reply.h"

namespace server {
namespace http = platform::http;
namespace zip = platform::zip;

namespace {

constexpr std::string_view kIndexPage = "index.html";

std::string_view extension(std::string_view name) {
  name = name.substr(name.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Answers a failed lookup: a missing entry is 404, anything else 500 with its text.
void writeLookupError(http::ResponseWriter& w, const platform::Error& err) {
  if (platform::IsNotExist(err)) {
    NotFound(w);
    return;
  }
  WriteError(w, err.Message(), 500);
}

void logWriteError(const platform::Error& err) {
  std::string line = "Error writing response, ";
  line.append(err.Message());
  platform::logging::Print(line);
}

// Serves one request; the archive and the entries close in reverse order of opening on
// every way out, as their destructors run.
void serve(const std::string& file, http::ResponseWriter& w, const http::Request& req) {
  // Kept per thread so that the names cost no allocation once they have grown.
  thread_local std::string name;
  thread_local std::string index_name;
  std::string_view path = req.url.path;
  if (path.ends_with('/')) path.remove_suffix(1);
  name.assign(path.empty() ? kIndexPage : path);
  index_name.assign(name).append("/").append(kIndexPage);

  // Both names are looked up in the pass that checks the central directory, since the
  // walk over it is most of the cost of a request.
  const std::string_view expected[] = {name, index_name};
  auto archive = zip::Archive::Open(file, expected);
  if (!archive) {
    WriteError(w, archive.error().Message(), 500);
    return;
  }

  auto entry = archive->Lookup(name);
  if (!entry) {
    writeLookupError(w, entry.error());
    return;
  }
  auto dir = entry->IsDir();
  if (!dir) {
    WriteError(w, dir.error().Message(), 500);
    return;
  }
  std::optional<zip::Entry> index;
  if (*dir) {
    name.swap(index_name);
    auto page = archive->Lookup(name);
    if (!page) {
      writeLookupError(w, page.error());
      return;
    }
    index.emplace(std::move(*page));
  }
  zip::Entry& served = index ? *index : *entry;

  auto content = served.ReadAll();
  if (!content) {
    WriteError(w, content.error().Message(), 500);
    return;
  }
  std::string_view type = TypeByExtension(extension(name));
  if (type.empty()) type = SniffContentType(*content);
  w.Headers().Set("Content-Type", type);
  // The writer may only send the body after this returns; its failure is reported then.
  w.OnSendFailure(logWriteError);
  if (auto written = w.WriteOwned(std::move(*content)); !written) logWriteError(written.error());
}

}  // namespace

void ZipHandler::GetFile(http::ResponseWriter& w, const http::Request& req) const {
  try {
    serve(file_, w, req);
  } catch (const std::bad_alloc&) {
    // An entry too large for the memory left ends this request, not the process.
    WriteError(w, platform::ReasonText(std::make_error_code(std::errc::not_enough_memory)), 500);
  }
}

ZipHandler NewZipHandler(std::string file) { return ZipHandler(std::move(file)); }

}  // namespace server
