// Modification times of served files and directories.
#pragma once

#include <ctime>

#include "platform/http/header.h"

namespace server {

// Reports whether `t` stands for "no time": the Unix epoch exactly, or a second that an
// HTTP date cannot carry (a year before 1 or after 9999), which a client could neither
// be sent nor send back.
bool IsNoModTime(const timespec& t);

// Sets "Last-Modified" to `t` as an HTTP date, unless `t` stands for no time.
void SetLastModified(platform::http::Header& h, const timespec& t);

}  // namespace server
