#include "tracker/tracker.h"

#include "tracker/dummy_tracker.h"

namespace tracker {

std::unique_ptr<IdleTracker> NewIdleTracker(std::uint64_t /*seconds*/) {
  // The counting tracker comes later; until then no idle period ever ends.
  return std::make_unique<dummyIdleTracker>();
}

}  // namespace tracker
