// Conditional and byte-range handling for directory files and listings.
// The full header rules arrive later; for now every request is unconditional and asks
// for the whole content.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

#include "platform/fs/unique_fd.h"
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

// Evaluates the request's conditional headers against the content's modification time.
Preconditions EvaluatePreconditions(platform::http::ResponseWriter& w,
                                    const platform::http::Request& req, const timespec& modtime);

// Tests "If-Modified-Since"; kFalse means not modified.
Condition TestIfModifiedSince(const platform::http::Request& req, const timespec& modtime);

// Answers with 304, removing the headers that describe a body.
void WriteNotModified(platform::http::ResponseWriter& w);

struct RangeSelection {
  // A 416 reply has been written; the caller stops.
  bool answered = false;
  int status = 200;
  // The bytes to send: `length` bytes of the content from `offset`.
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Selects the bytes that answer `range` for a content of `size` bytes read from `content`,
// setting the headers that belong to the selection. `content_type` is the type of the
// whole content.
RangeSelection SelectRange(platform::http::ResponseWriter& w, std::string_view range,
                           uint64_t size, std::string_view content_type,
                           const platform::UniqueFd& content);

}  // namespace server
