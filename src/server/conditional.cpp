#include "server/conditional.h"

namespace server {
namespace http = platform::http;

Preconditions EvaluatePreconditions(http::ResponseWriter& /*w*/, const http::Request& /*req*/,
                                    const timespec& /*modtime*/) {
  return {};
}

Condition TestIfModifiedSince(const http::Request& /*req*/, const timespec& /*modtime*/) {
  return Condition::kNone;
}

void WriteNotModified(http::ResponseWriter& w) {
  http::Header& h = w.Headers();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // With an entity tag the client revalidates by tag, so the date would only contradict it.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

RangeSelection SelectRange(http::ResponseWriter& /*w*/, std::string_view /*range*/, uint64_t size,
                           std::string_view /*content_type*/,
                           const platform::UniqueFd& /*content*/) {
  return {.answered = false, .status = 200, .offset = 0, .length = size};
}

}  // namespace server
