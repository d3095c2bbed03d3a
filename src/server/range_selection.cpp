#include "server/range_selection.h"

namespace server {
namespace http = platform::http;

namespace {

RangeSelection whole(uint64_t size) {
  RangeSelection s;
  s.length = size;
  return s;
}

RangeSelection refused(RangeSelection::Kind kind) {
  RangeSelection s;
  s.kind = kind;
  s.status = 416;
  return s;
}

}  // namespace

RangeSelection SelectRange(std::string_view range, uint64_t size, std::string_view content_type) {
  if (range.empty()) return whole(size);
  const auto ssize = static_cast<int64_t>(size);
  const http::RangeSet set = http::ParseRangeSet(range, ssize);
  switch (set.kind) {
    case http::RangeSet::Kind::kInvalid:
      return refused(RangeSelection::Kind::kInvalid);
    case http::RangeSet::Kind::kNoOverlap:
      // Any range of an empty content starts past its end; it is sent whole instead.
      if (size == 0) return whole(size);
      return refused(RangeSelection::Kind::kPastEnd);
    case http::RangeSet::Kind::kRanges:
      break;
  }
  // Ranges that add up to more than the content would cost more than the content itself.
  if (set.count == 0 || set.total > size) return whole(size);
  RangeSelection s;
  s.status = 206;
  if (set.count == 1) {
    s.kind = RangeSelection::Kind::kOne;
    s.range = set.first;
    s.offset = static_cast<uint64_t>(set.first.first);
    s.length = static_cast<uint64_t>(set.first.length);
    return s;
  }
  // The length depends on the boundary's size alone, so it is known before the boundary.
  const uint64_t length = http::MultipartLength(range, ssize, content_type, s.Boundary());
  // Every part carries a boundary and two header lines, well over 100 bytes however short
  // the part, so a few bytes of request per tiny range would buy a body many times the
  // content's size: a lever for amplifying both the traffic and the work of serving it.
  // The whole content answers any range request, and is then the smaller answer.
  if (length > size + kMaxMultipartOverhead) return whole(size);
  // Without a boundary the ranges cannot be sent; the whole content is a valid answer.
  if (!http::NewBoundary(s.boundary)) return whole(size);
  s.kind = RangeSelection::Kind::kMultipart;
  s.length = length;
  return s;
}

}  // namespace server
