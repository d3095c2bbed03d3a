#include "server/content_type.h"

#include "server/mime_table.h"

namespace server {
namespace {

constexpr const char* kGlobs2Paths[] = {
    "/usr/local/share/mime/globs2",
    "/usr/share/mime/globs2",
};

constexpr const char* kMimeTypesPaths[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

const mime::MimeTable& extensionTable() {
  // A function-local static is filled by the first caller while concurrent callers block
  // until it is done; after that it is only read.
  static const mime::MimeTable table = [] {
    mime::MimeTable t;
    mime::AddBuiltins(t);
    mime::AddSystemLists(t, kGlobs2Paths, kMimeTypesPaths);
    return t;
  }();
  return table;
}

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  return extensionTable().Lookup(ext);
}

}  // namespace server
