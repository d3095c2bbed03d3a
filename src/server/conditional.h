// Conditional and byte-range handling for directory files and listings: the precondition
// headers in the order HTTP gives them, the not-modified reply, and the choice between the
// whole content, one range, several ranges as a multipart body, and 416.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>

#include "platform/fs/unique_fd.h"
#include "platform/http/body_stream.h"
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
// answers with 304 or 412 when one of them says so.
Preconditions EvaluatePreconditions(platform::http::ResponseWriter& w,
                                    const platform::http::Request& req, const timespec& modtime);

// Tests "If-Modified-Since"; kFalse means not modified.
Condition TestIfModifiedSince(const platform::http::Request& req, const timespec& modtime);

// Answers with 304, removing the headers that describe a body.
void WriteNotModified(platform::http::ResponseWriter& w);

// A multipart body may be at most this much longer than the whole content; beyond it the
// whole content is sent instead.
inline constexpr uint64_t kMaxMultipartOverhead = 64 << 10;

struct RangeSelection {
  // A 416 reply has been written; the caller stops.
  bool answered = false;
  int status = 200;
  // The bytes to send: `length` bytes of the content from `offset`, or, when `parts` is
  // set, the `length` bytes of the multipart body it produces.
  uint64_t offset = 0;
  uint64_t length = 0;
  std::unique_ptr<platform::http::BodyStream> parts;
};

// Selects the bytes that answer `range` for a content of `size` bytes read from `content`,
// setting the headers that belong to the selection. `content_type` is the type of the
// whole content and must not view the response's headers. Ranges whose lengths add up to
// more than `size`, or whose multipart body would pass kMaxMultipartOverhead, get the whole
// content. For several ranges the selection takes `content` over into `parts`.
RangeSelection SelectRange(platform::http::ResponseWriter& w, std::string_view range, uint64_t size,
                           std::string_view content_type, platform::UniqueFd& content);

}  // namespace server
