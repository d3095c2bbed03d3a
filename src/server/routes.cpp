#include "server/routes.h"

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/logging/log.h"
#include "platform/text/ascii.h"
#include "platform/text/quote.h"
#include "server/content_type.h"
#include "server/file_server.h"
#include "server/mux.h"
#include "server/strip_prefix.h"
#include "server/zip_handler.h"

namespace server {
namespace http = platform::http;

namespace {

// Reports whether `root` names an archive: its extension is ".zip" in any letter case.
bool isArchive(std::string_view root) {
  return platform::text::EqualFoldAscii(Extension(root), ".zip");
}

// Returns the content handler of a location: the archive handler or a directory server.
// Neither looks at the root until a request arrives.
http::HandlerPtr newContentHandler(const std::string& root) {
  if (isArchive(root)) return std::make_shared<ZipHandler>(root);
  return std::make_shared<FileServer>(root);
}

void logRoute(std::string_view path, std::string_view what) {
  std::string line = "Route ";
  line.append(platform::text::Quote(path)).append(what);
  platform::logging::Print(line);
}

}  // namespace

http::HandlerPtr NewHandler(const std::vector<config::Location>& locations) {
  auto mux = std::make_shared<ServeMux>();
  std::set<std::string, std::less<>> served;
  for (const config::Location& loc : locations) {
    if (served.contains(loc.Path)) {
      logRoute(loc.Path, " is already in use\n");
      continue;
    }
    // Request paths are always absolute, so any other pattern could never be reached.
    if (!loc.Path.starts_with('/')) {
      logRoute(loc.Path, " is not an absolute path\n");
      continue;
    }
    // Another spelling of a route already served, such as "/%61" for "/a".
    if (!mux->Handle(loc.Path, StripPrefix(loc.Path, newContentHandler(loc.Root)))) {
      logRoute(loc.Path, " is already in use\n");
      continue;
    }
    served.insert(loc.Path);
    std::string line = "Serving ";
    line.append(platform::text::Quote(loc.Root))
        .append(" as ")
        .append(platform::text::Quote(loc.Path))
        .append("\n");
    platform::logging::Print(line);
  }
  return mux;
}

}  // namespace server
