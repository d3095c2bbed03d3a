// The idle tracker: follows connection states and gives notice when the server has been
// left alone for the idle period.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/http/conn_state.h"
#include "platform/sync/notice.h"

namespace tracker {

class IdleTracker {
 public:
  virtual ~IdleTracker() = default;
  // Records that connection `conn` entered `state`. Called concurrently by the server.
  virtual void ConnState(platform::http::ConnId conn, platform::http::ConnState state) = 0;
  // Returns the expiry notice, posted when the idle period has passed without an active
  // connection.
  virtual platform::sync::Notice& Done() = 0;
};

// Returns a tracker for an idle period of `seconds`; 0 gives one that never expires.
std::unique_ptr<IdleTracker> NewIdleTracker(std::uint64_t seconds);

}  // namespace tracker
