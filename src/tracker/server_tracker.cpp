/*
 * Stops the idle timer when the first connection becomes active and restarts it with the full
 * period when the last active one goes.
 */
#include "tracker/server_tracker.h"

#include <algorithm>

namespace tracker {
namespace http = platform::http;

serverIdleTracker::serverIdleTracker(std::chrono::nanoseconds idle, LogFn log)
    : idle_(idle), log_(std::move(log)), timer_(idle) {}

void serverIdleTracker::ConnState(http::ConnId conn, http::ConnState state) {
  const std::lock_guard lock(mu_);
  const size_t before = active_.size();
  const auto at = std::ranges::lower_bound(active_, conn);
  const bool held = at != active_.end() && *at == conn;
  switch (state) {
    case http::ConnState::kNew:
    case http::ConnState::kActive:
    case http::ConnState::kHijacked:
      if (!held) active_.insert(at, conn);
      if (before == 0) {
        log_("Active state: stopping timer");
        timer_.Stop();
      }
      break;
    case http::ConnState::kIdle:
    case http::ConnState::kClosed:
      if (held) active_.erase(at);
      // A kClosed that follows kIdle finds the connection already gone and the set empty, so it
      // does not push back a period that is already running.
      if (before > 0 && active_.empty()) {
        log_("Inactive state: restarting timer");
        timer_.Reset(idle_);
      }
      break;
  }
}

}  // namespace tracker
