// The tracker that never expires.
#pragma once

#include "tracker/tracker.h"

namespace tracker {

class dummyIdleTracker final : public IdleTracker {
 public:
  void ConnState(platform::http::ConnId, platform::http::ConnState) override {}
  // Returns a notice that is never posted.
  platform::sync::Notice& Done() override { return never_; }

 private:
  platform::sync::Notice never_;
};

}  // namespace tracker
