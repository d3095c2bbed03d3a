// The archive handler: a location's entries served straight out of its ZIP archive.
#pragma once

#include <string>

#include "platform/http/handler.h"

namespace server {

// Serves the entries of one archive. Holds nothing but the archive's path: every request
// opens the archive anew, so an archive replaced on disk is served from the next request
// on, and one that is missing or broken shows only in the replies to requests.
class ZipHandler final : public platform::http::Handler {
 public:
  // Serves the archive at `file`, which is not looked at here.
  explicit ZipHandler(std::string file) : file_(std::move(file)) {}

  // Answers with the entry the request path names (what prefix stripping left of it), or
  // with a directory's "index.html"; the content type comes from the name's extension or
  // from the content. A missing entry gets 404, every other failure 500 with the error's
  // text, and nothing of an entry goes out unless all of it was read and checked. Safe to
  // call from many threads at once.
  void GetFile(platform::http::ResponseWriter& w, const platform::http::Request& req) const;

  // Answers with GetFile.
  void ServeHTTP(platform::http::ResponseWriter& w,
                 const platform::http::Request& req) const override {
    GetFile(w, req);
  }

 private:
  std::string file_;  // as configured: a relative path is resolved at each request
};

}  // namespace server
