// Conditional requests for directory files and listings: the precondition headers in the
// order HTTP gives them, and the not-modified reply. The range they leave to apply is
// chosen by range_selection.h.
#pragma once

#include <ctime>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace server {

// The outcome of one conditional header test.
enum class Condition { kNone, kTrue, kFalse };

struct Preconditions {
  // A 304 or 412 reply has been written; the caller stops.
  bool answered = false;
  // The Range header value to apply; empty for the whole content. Views the request.
  std::string_view range;
};

// Evaluates "If-Match", "If-Unmodified-Since", "If-None-Match", "If-Modified-Since" and
// "If-Range" against the response's "Etag" and the content's modification time, and
// answers with 304 or 412 when one of them says so, with "Last-Modified" set to that time
// first (unless it stands for none). Until then the response's headers are left as they are.
Preconditions EvaluatePreconditions(platform::http::ResponseWriter& w,
                                    const platform::http::Request& req, const timespec& modtime);

// Tests "If-Modified-Since"; kFalse means not modified.
Condition TestIfModifiedSince(const platform::http::Request& req, const timespec& modtime);

// Answers with 304, removing the headers that describe a body.
void WriteNotModified(platform::http::ResponseWriter& w);

}  // namespace server
