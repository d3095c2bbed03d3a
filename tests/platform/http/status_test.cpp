#include "platform/http/status.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// The phrases are looked up by index: the ends of the table, the gaps inside it and the
// codes around it are where a lookup would go wrong.
TEST(StatusTextTest, GivesThePhraseOrNothing) {
  const struct {
    int code;
    const char* want;
  } cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {206, "Partial Content"},
      {304, "Not Modified"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {451, "Unavailable For Legal Reasons"},
      {511, "Network Authentication Required"},
      {306, ""},  // a gap in the table
      {420, ""},
      {512, ""},
      {599, ""},
      {99, ""},  // below and above every code
      {600, ""},
      {0, ""},
      {-404, ""},
      {1404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StatusText(c.code), c.want);
  }
}

}  // namespace
}  // namespace platform::http
