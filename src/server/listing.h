// The generated HTML listing of a directory.
#pragma once

#include <ctime>
#include <string_view>

#include "platform/fs/unique_fd.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace server {

// Answers with the listing of the open directory `dir`, modified at `modtime`: one link per
// entry, sorted by name in byte order, with "/" after the entries that are themselves
// directories (a symbolic link is never one). `path` names the directory in the log line
// written when it cannot be read. Takes ownership of `dir`.
void ServeListing(platform::http::ResponseWriter& w, const platform::http::Request& req,
                  platform::fs::UniqueFd dir, const timespec& modtime, std::string_view path);

}  // namespace server
