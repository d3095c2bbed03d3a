#include "platform/text/quote.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"site", R"("site")"},
      {"/docs/", R"("/docs/")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nline\r", R"("tab\there\nline\r")"},
      {std::string_view("\x00\x7f", 2), R"("\x00\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad\xff byte", R"("bad\xff byte")"},
      {"\xc3", R"("\xc3")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform::text
