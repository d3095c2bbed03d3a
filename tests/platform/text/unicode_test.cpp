#include "platform/text/unicode.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(UnicodeTest, ToLower) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"Index.HTML", "index.html"},
      {"already lower 123 -_.", "already lower 123 -_."},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xCE\x91\xCE\x92\xCE\xA3", "\xCE\xB1\xCE\xB2\xCF\x83"},  // ΑΒΣ, simple σ
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x81", "\xD0\xBF\xD1\x80\xD0\xB8\xD1\x91"},  // ПРИЁ
      // Alternating upper/lower pairs: Ā ā Ă.
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},
      // Mappings that change the encoded length: İ, Ⱥ, Kelvin sign, capital sharp s.
      {"\xC4\xB0", "i"},
      {"\xC8\xBA", "\xE2\xB1\xA5"},
      {"\xE2\x84\xAA", "k"},
      {"\xE1\xBA\x9E", "\xC3\x9F"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
      {"\xE6\x97\xA5\xC3\x9F", "\xE6\x97\xA5\xC3\x9F"},
      // Invalid bytes stay as they are, the letters around them are lowered.
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},
      {"\xC0\x80X", "\xC0\x80x"},          // overlong
      {"\xED\xA0\x80Y", "\xED\xA0\x80y"},  // surrogate
      {"\xC3\x84\xC3", "\xC3\xA4\xC3"},    // truncated at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLower(c.in), c.want);
  }
}

TEST(UnicodeTest, IsUnicodeSpace) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                      0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_TRUE(IsUnicodeSpace(cp));
  }
  // Separators by other definitions, but without the White_Space property.
  for (char32_t cp : {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x41, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_FALSE(IsUnicodeSpace(cp));
  }
}

TEST(UnicodeTest, TrimSpace) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},  // U+00A0
      {"\xE3\x80\x80"
       "a\xE3\x80\x80"
       "b\xE3\x80\x80",
       "a\xE3\x80\x80"
       "b"},                                       // U+3000
      {"\xE2\x80\xA8\tline\xE2\x80\xA9", "line"},  // U+2028, U+2029
      {"\xE3\x80\x80", ""},
      // Bytes that are not valid UTF-8 are never white space.
      {"\xA0x\xA0", "\xA0x\xA0"},
      {" \xE3\x80x ", "\xE3\x80x"},
      {"x \xE3\x80", "x \xE3\x80"},
      {"x\x80\x80\x80\x80", "x\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform::text
