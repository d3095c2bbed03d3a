#include "platform/memory/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::memory {
namespace {

// Free heap pages go back after a fall in open connections that is both long and deep: a
// burst that ends, never the churn of a steady load nor the last few connections closing.
TEST(MemoryPolicyTest, AFallInOpenConnectionsTrimsWhenItIsLongAndDeep) {
  static_assert(kTrimAfterCloses == 1024);
  const struct {
    int64_t peak;
    int64_t open;
    bool want;
  } cases[] = {
      {2048, 1024, true},   // exactly enough closes, exactly half left open
      {2048, 0, true},      // every one closed
      {2049, 1025, false},  // enough closes, but more than half left open
      {3000, 1976, false},  // the churn under a steady load of thousands
      {2047, 1024, false},  // half left open, one close too few
      {1000, 0, false},     // every one closed, too few of them
      {1, 0, false},        // the only connection closed
      {0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.peak) + " to " + std::to_string(c.open));
    EXPECT_EQ(internal::DropWarrantsTrim(c.peak, c.open), c.want);
  }
}

}  // namespace
}  // namespace platform::memory
