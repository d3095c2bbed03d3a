#include "server/conditional.h"

#include <ctime>
#include <optional>
#include <string_view>

#include "platform/http/date.h"
#include "platform/http/etag.h"
#include "platform/http/header.h"
#include "server/mod_time.h"

namespace server {
namespace http = platform::http;

namespace {

using http::ETagListMatch;

bool getOrHead(const http::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

constexpr Preconditions kAnswered{true, {}};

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
  if (IsNoModTime(modtime)) return Condition::kNone;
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
  if (IsNoModTime(modtime)) return Condition::kFalse;
  const std::optional<std::time_t> t = http::ParseHttpDate(ir);
  return fromBool(t && *t == modtime.tv_sec);
}

// Reports whether the request has a field that a precondition or a range is read from:
// one pass over its fields, where looking up each of those names costs a pass apiece. The
// map keeps the names of tokens in canonical form, and only a token can match these.
bool hasConditionalField(const http::Request& req) {
  for (const http::Header::Field& f : req.Headers()) {
    const std::string_view name = f.name;
    if (name.starts_with("If-") || name == "Range") return true;
  }
  return false;
}

}  // namespace

Condition TestIfModifiedSince(const http::Request& req, const timespec& modtime) {
  if (!getOrHead(req) || IsNoModTime(modtime)) return Condition::kNone;
  const std::optional<std::time_t> t = headerDate(req, "If-Modified-Since");
  if (!t) return Condition::kNone;
  return fromBool(modtime.tv_sec > *t);
}

Preconditions EvaluatePreconditions(http::ResponseWriter& w, const http::Request& req,
                                    const timespec& modtime) {
  if (!hasConditionalField(req)) return Preconditions{false, {}};
  const std::string_view etag = w.Headers().Get("Etag");
  Condition ch = checkIfMatch(etag, req);
  if (ch == Condition::kNone) ch = checkIfUnmodifiedSince(req, modtime);
  if (ch == Condition::kFalse) {
    SetLastModified(w.Headers(), modtime);
    w.WriteHeader(412);
    return kAnswered;
  }

  switch (checkIfNoneMatch(etag, req)) {
    case Condition::kFalse:
      SetLastModified(w.Headers(), modtime);
      if (getOrHead(req)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return kAnswered;
    case Condition::kNone:
      if (TestIfModifiedSince(req, modtime) == Condition::kFalse) {
        SetLastModified(w.Headers(), modtime);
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

}  // namespace server
