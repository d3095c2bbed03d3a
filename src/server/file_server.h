// The directory file server: files, index pages and listings from a directory tree.
#pragma once

#include <string>

#include "platform/http/handler.h"

namespace server {

// Serves the tree under a root directory. The request path (what prefix stripping left)
// is cleaned, so it never leaves the root; symbolic links are followed. Directories are
// answered with their "index.html" when they have one, else with a listing; paths that
// name a directory without a trailing "/", or a file with one, are redirected.
class FileServer final : public platform::http::Handler {
 public:
  // Serves `root`, taken as it stands: a relative root is resolved at each request.
  explicit FileServer(std::string root) : root_(std::move(root)) {}

  void ServeHTTP(platform::http::ResponseWriter& w,
                 const platform::http::Request& req) const override;

 private:
  std::string root_;
};

}  // namespace server
