#include "platform/sync/notice.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform::sync {
namespace {

TEST(NoticeTest, OneSlotDropsSecondPost) {
  Notice n;
  EXPECT_FALSE(n.TryTake());
  n.Post();
  n.Post();
  EXPECT_TRUE(n.TryTake());
  EXPECT_FALSE(n.TryTake());
}

TEST(NoticeTest, WaitAnyTakesThePostedOneFromAnotherThread) {
  Notice a;
  Notice b;
  std::thread poster([&] { b.Post(); });
  EXPECT_EQ(WaitAny({&a, &b}), 1u);
  poster.join();
  EXPECT_FALSE(b.TryTake());

  a.Post();  // a pending post is not lost when nobody waits yet
  EXPECT_EQ(WaitAny({&a, &b}), 0u);
}

}  // namespace
}  // namespace platform::sync
