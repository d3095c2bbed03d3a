// The counting tracker: follows which connections are active and runs the idle timer
// while none is.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/sync/timer.h"
#include "tracker/tracker.h"

namespace tracker {

class serverIdleTracker final : public IdleTracker {
 public:
  using LogFn = std::function<void(std::string_view)>;

  // Starts the timer at once: the idle period counts from here. `log` writes the
  // tracker's lines; it is called with the tracker's lock held.
  explicit serverIdleTracker(std::chrono::nanoseconds idle, LogFn log);

  void ConnState(platform::http::ConnId conn, platform::http::ConnState state) override;
  platform::sync::Notice& Done() override { return timer_.Expiry(); }

 private:
  std::mutex mu_;
  // The active connections, kept sorted. Identities grow with each accept, so a new
  // connection lands at the end, and a vector needs no allocation per request once it
  // has grown to the busiest moment's size.
  std::vector<platform::http::ConnId> active_;  // guarded by mu_
  const std::chrono::nanoseconds idle_;
  const LogFn log_;
  platform::sync::Timer timer_;
};

}  // namespace tracker
