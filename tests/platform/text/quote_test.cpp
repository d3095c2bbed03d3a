/*
 * Checks Quote on a table of strings and IsPrint on every code point. The table shows three widths
 * of hex escape: two digits for a control or invalid byte, four for a code point such as U+00A0,
 * eight for one beyond U+FFFF such as U+E0001.
 */
#include "platform/text/quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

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
      // Format characters and unassigned code points are escaped too.
      {"\xd8\x9c", R"("\u061c")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// The generated table against the general categories of the Unicode database it was made
// from, for every code point.
TEST(QuoteTest, PrintableCodePointsFollowTheUnicodeCategories) {
  // Writes one digit per code point, so the digit at index 0x41 is the answer for U+0041.
  const char* program =
      "python3 -c 'import sys, unicodedata as u; sys.stdout.write(\"\".join("
      "\"1\" if c == 0x20 or u.category(chr(c))[0] in \"LMNPS\" else \"0\" "
      "for c in range(0x110000)))'";
  // With pclose as the deleter the pipe is closed on a failed ASSERT too.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(program, "r"), ::pclose);
  ASSERT_NE(pipe, nullptr);
  std::string want;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) want.append(buf, n);
  // The loop below indexes `want` by code point, so a short output must stop the test here.
  ASSERT_EQ(want.size(), 0x110000u) << "python3 is needed (make deps installs it)";
  size_t wrong = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Each mismatch is counted, but only the first ten are reported.
    if (IsPrint(cp) != (want[cp] == '1') && ++wrong <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp);
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace platform::text
