#include "server/conditional.h"

#include <array>
#include <cstdio>
#include <optional>

#include "platform/http/byte_range.h"
#include "platform/http/date.h"
#include "platform/http/etag.h"
#include "platform/http/multipart.h"
#include "server/mod_time.h"
#include "server/reply.h"

namespace server {
namespace http = platform::http;

namespace {

using http::ETagListMatch;

bool getOrHead(const http::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

constexpr Preconditions kAnswered{true, {}};

RangeSelection rangeAnswered() { return RangeSelection{true, 0, 0, 0, nullptr}; }

RangeSelection wholeContent(uint64_t size) { return RangeSelection{false, 200, 0, size, nullptr}; }

RangeSelection partial(uint64_t offset, uint64_t length, std::unique_ptr<http::BodyStream> parts) {
  return RangeSelection{false, 206, offset, length, std::move(parts)};
}

Condition fromBool(bool b) { return b ? Condition::kTrue : Condition::kFalse; }

// The date of the header `name`, when it holds one.
std::optional<std::time_t> headerDate(const http::Request& req, std::string_view name) {
  const std::string_view v = req.Headers().Get(name);
  if (v.empty()) return std::nullopt;
  return http::ParseHttpDate(v);
}

Condition checkIfMatch(std::string_view etag, const http::Request& req) {
  const std::string_view im = req.Headers().Get("If-Match");
  if (im.empty()) return Condition::kNone;
  return fromBool(http::MatchETagList(im, etag, /*strong=*/true) != ETagListMatch::kNone);
}

Condition checkIfUnmodifiedSince(const http::Request& req, const timespec& modtime) {
  if (IsZeroModTime(modtime)) return Condition::kNone;
  const std::optional<std::time_t> t = headerDate(req, "If-Unmodified-Since");
  if (!t) return Condition::kNone;
  // Header dates have whole seconds; tv_sec is the modification time cut to them.
  return fromBool(modtime.tv_sec <= *t);
}

Condition checkIfNoneMatch(std::string_view etag, const http::Request& req) {
  const std::string_view inm = req.Headers().Get("If-None-Match");
  if (inm.empty()) return Condition::kNone;
  return fromBool(http::MatchETagList(inm, etag, /*strong=*/false) == ETagListMatch::kNone);
}

Condition checkIfRange(std::string_view etag, const http::Request& req, const timespec& modtime) {
  if (!getOrHead(req)) return Condition::kNone;
  const std::string_view ir = req.Headers().Get("If-Range");
  if (ir.empty()) return Condition::kNone;
  if (const auto tag = http::ScanETag(ir)) return fromBool(http::ETagStrongMatch(tag->tag, etag));
  // A range is only worth sending for the exact version the client holds part of, so a
  // time that stands for none validates nothing.
  if (IsZeroModTime(modtime)) return Condition::kFalse;
  const std::optional<std::time_t> t = http::ParseHttpDate(ir);
  return fromBool(t && *t == modtime.tv_sec);
}

// Sets "Content-Range" to "bytes */SIZE", or "bytes FIRST-LAST/SIZE" for `r`.
void setContentRange(http::Header& h, const http::ByteRange* r, int64_t size) {
  char text[80];
  const int n =
      r ? std::snprintf(text, sizeof text, "bytes %lld-%lld/%lld", static_cast<long long>(r->first),
                        static_cast<long long>(r->Last()), static_cast<long long>(size))
        : std::snprintf(text, sizeof text, "bytes */%lld", static_cast<long long>(size));
  h.Set("Content-Range", std::string_view(text, static_cast<size_t>(n)));
}

}  // namespace

Condition TestIfModifiedSince(const http::Request& req, const timespec& modtime) {
  if (!getOrHead(req) || IsZeroModTime(modtime)) return Condition::kNone;
  const std::optional<std::time_t> t = headerDate(req, "If-Modified-Since");
  if (!t) return Condition::kNone;
  return fromBool(modtime.tv_sec > *t);
}

Preconditions EvaluatePreconditions(http::ResponseWriter& w, const http::Request& req,
                                    const timespec& modtime) {
  const std::string_view etag = w.Headers().Get("Etag");
  Condition ch = checkIfMatch(etag, req);
  if (ch == Condition::kNone) ch = checkIfUnmodifiedSince(req, modtime);
  if (ch == Condition::kFalse) {
    w.WriteHeader(412);
    return kAnswered;
  }

  switch (checkIfNoneMatch(etag, req)) {
    case Condition::kFalse:
      if (getOrHead(req)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return kAnswered;
    case Condition::kNone:
      if (TestIfModifiedSince(req, modtime) == Condition::kFalse) {
        WriteNotModified(w);
        return kAnswered;
      }
      break;
    case Condition::kTrue:
      break;
  }

  std::string_view range = req.Headers().Get("Range");
  if (!range.empty() && checkIfRange(etag, req, modtime) == Condition::kFalse) range = {};
  return Preconditions{false, range};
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

RangeSelection SelectRange(http::ResponseWriter& w, std::string_view range, uint64_t size,
                           std::string_view content_type, platform::UniqueFd& content) {
  const auto ssize = static_cast<int64_t>(size);
  const http::RangeSet set = http::ParseRangeSet(range, ssize);
  http::Header& h = w.Headers();
  switch (set.kind) {
    case http::RangeSet::Kind::kInvalid:
      WriteError(w, "invalid range", 416);
      return rangeAnswered();
    case http::RangeSet::Kind::kNoOverlap:
      if (size == 0) return wholeContent(size);
      setContentRange(h, nullptr, ssize);
      WriteError(w, "invalid range: failed to overlap", 416);
      return rangeAnswered();
    case http::RangeSet::Kind::kRanges:
      break;
  }
  // Ranges that add up to more than the content would cost more than the content itself.
  if (set.count == 0 || set.total > size) return wholeContent(size);
  if (set.count == 1) {
    setContentRange(h, &set.first, ssize);
    return partial(static_cast<uint64_t>(set.first.first), static_cast<uint64_t>(set.first.length),
                   nullptr);
  }

  // The length depends on the boundary's size alone, so it is known before the boundary.
  std::array<char, http::kBoundarySize> boundary{};
  const std::string_view b(boundary.data(), boundary.size());
  const uint64_t length = http::MultipartLength(range, ssize, content_type, b);
  // Every part carries a boundary and two header lines, well over 100 bytes however short
  // the part, so a few bytes of request per tiny range would buy a body many times the
  // content's size: a lever for amplifying both the traffic and the work of serving it.
  // The whole content answers any range request, and is then the smaller answer.
  if (length > size + kMaxMultipartOverhead) return wholeContent(size);
  // Without a boundary the ranges cannot be sent; the whole content is a valid answer.
  if (!http::NewBoundary(boundary)) return wholeContent(size);
  std::string type = "multipart/byteranges; boundary=";
  type.append(b);
  h.Set("Content-Type", type);
  return partial(
      0, length,
      std::make_unique<http::MultipartRanges>(std::move(content), range, ssize, content_type, b));
}

}  // namespace server
