/*
 * Dirties exchanges obtained from TakeExchange, hands them back through GiveExchange and inspects
 * what the next take returns. Giving moves ownership away, so the tests look at an exchange again
 * only by taking it, and count on the last one given being the next one taken.
 */
#include "platform/http_server/exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory/policy.h"

namespace platform::http_server {
namespace {

TEST(HttpExchangeTest, ASpareComesBackEmptyAndSmall) {
  std::unique_ptr<Exchange> x = TakeExchange();
  Exchange* const first = x.get();
  // 200 << 10 is 204800 bytes, well over the 65536 allowed below, and the 8 committed bytes make
  // size() nonzero, so both checks on the buffer are able to fail.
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

TEST(HttpExchangeTest, ASpareKeepsTheTextOfCommonRequestsOnly) {
  const struct {
    const char* name;
    size_t length;
    bool kept;
  } cases[] = {
      {"common", 1000, true},
      {"grown by one request", 1000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Exchange> x = TakeExchange();
    const std::string text(c.length, 't');
    x->method = x->target = x->path_storage = x->scratch = text;
    x->header.Add("X-Text", text);
    GiveExchange(std::move(x));

    x = TakeExchange();
    for (const std::string* s : {&x->method, &x->target, &x->path_storage, &x->scratch}) {
      if (c.kept) {
        EXPECT_GE(s->capacity(), c.length) << "the next request reuses it";
      } else {
        EXPECT_LE(s->capacity(), memory::kKeepRequestText);
      }
    }
    if (c.kept) {
      EXPECT_GE(x->header.TextCapacity(), c.length) << "the next request reuses it";
    } else {
      EXPECT_LE(x->header.TextCapacity(), memory::kKeepHeaderText);
    }
    GiveExchange(std::move(x));
  }
}

TEST(HttpExchangeTest, SparesAreBounded) {
  std::vector<std::unique_ptr<Exchange>> taken;
  // All 1000 are held at once, so they are distinct objects and the next loop offers that many
  // spares.
  for (int i = 0; i < 1000; ++i) taken.push_back(TakeExchange());
  for (auto& x : taken) GiveExchange(std::move(x));
  // A bound anywhere from 64 to 999 passes, so it can change within that range without touching
  // this test.
  EXPECT_GE(internal::SpareExchanges(), 64u);
  EXPECT_LT(internal::SpareExchanges(), 1000u);
}

}  // namespace
}  // namespace platform::http_server
