/*
 * Turns file modification times into response headers, leaving out unusable ones.
 */
#include "server/mod_time.h"

#include <string_view>

#include "platform/http/date.h"

namespace server {

bool IsNoModTime(const timespec& t) {
  // Zero seconds with nonzero nanoseconds still counts as a time.
  return (t.tv_sec == 0 && t.tv_nsec == 0) || t.tv_sec < platform::http::kFirstHttpDate ||
         t.tv_sec > platform::http::kLastHttpDate;
}

void SetLastModified(platform::http::Header& h, const timespec& t) {
  if (IsNoModTime(t)) return;
  // Drops the nanoseconds: 5.9 s is sent as 5.
  h.Set("Last-Modified", platform::http::CachedHttpDate(t.tv_sec));
}

}  // namespace server
