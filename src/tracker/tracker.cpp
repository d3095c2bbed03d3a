#include "tracker/tracker.h"

#include <chrono>
#include <limits>

#include "platform/logging/log.h"
#include "tracker/dummy_tracker.h"
#include "tracker/server_tracker.h"

namespace tracker {

std::unique_ptr<IdleTracker> NewIdleTracker(std::uint64_t seconds) {
  if (seconds == 0) return std::make_unique<dummyIdleTracker>();
  // The idle period is a signed 64-bit count of nanoseconds, which holds about 292 years.
  // A longer period is taken as one that never ends, rather than letting the product wrap
  // around into a short or negative one.
  constexpr std::uint64_t kMaxSeconds =
      std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000;
  const std::chrono::nanoseconds idle = seconds > kMaxSeconds
                                            ? std::chrono::nanoseconds::max()
                                            : std::chrono::nanoseconds(seconds * 1'000'000'000);
  return std::make_unique<serverIdleTracker>(idle, platform::logging::Print);
}

}  // namespace tracker
