/*
 * Checks the pool of spare exchanges: what is given back is handed out again, emptied and trimmed,
 * and the pool stops growing at some bound.
 */
#include "platform/http/exchange.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::http {
namespace {

TEST(HttpExchangeTest, ASpareComesBackEmptyAndSmall) {
  std::unique_ptr<Exchange> x = TakeExchange();
  Exchange* const first = x.get();
  // Room for 200 KiB is prepared but 8 bytes are committed, so size and capacity are checked apart
  // from each other after the reuse.
  x->buffer.prepare(200 << 10);
  x->buffer.commit(8);
  for (int i = 0; i < 200; ++i) x->header.Add("X-Field", "value");
  x->response.Reset(false, 1, true);
  (void)x->response.Write("body");
  GiveExchange(std::move(x));

  x = TakeExchange();
  EXPECT_EQ(x.get(), first) << "a spare is reused rather than allocated anew";
  EXPECT_EQ(x->buffer.size(), 0u);
  EXPECT_LE(x->buffer.capacity(), 64u << 10) << "a buffer grown for one request is freed";
  EXPECT_EQ(x->header.Size(), 0u);
  EXPECT_TRUE(x->response.Segments().empty());
  GiveExchange(std::move(x));
}

TEST(HttpExchangeTest, SparesAreBounded) {
  std::vector<std::unique_ptr<Exchange>> taken;
  for (int i = 0; i < 1000; ++i) taken.push_back(TakeExchange());
  for (auto& x : taken) GiveExchange(std::move(x));
  // The bound itself is left open: at least 64 and fewer than 1000.
  EXPECT_GE(internal::SpareExchanges(), 64u);
  EXPECT_LT(internal::SpareExchanges(), 1000u);
}

}  // namespace
}  // namespace platform::http
