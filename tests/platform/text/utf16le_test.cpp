/*
 * Checks the UTF-16LE to UTF-8 decoder, which takes its input in pieces and keeps what is
 * unfinished between calls. Each table entry is decoded under every pair of cuts, so a cut may
 * fall inside a unit, a surrogate pair or the byte order mark.
 */
#include "platform/text/utf16le.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::text {
namespace {

using namespace std::string_view_literals;

// Needs cut1 <= cut2 <= in.size(); equal cuts give an empty middle piece.
std::string decodeInPieces(std::string_view in, std::size_t cut1, std::size_t cut2) {
  Utf16leDecoder d;
  std::string out;
  d.Decode(in.substr(0, cut1), out);
  d.Decode(in.substr(cut1, cut2 - cut1), out);
  d.Decode(in.substr(cut2), out);
  d.Finish(out);
  return out;
}

TEST(Utf16leDecoderTest, TableUnderEverySplit) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  // The `sv` suffix keeps the zero bytes, which would end a plain C string. A lone low surrogate
  // takes the next unit along if that is a low one too: two give one replacement character, three
  // give two.
  const Case cases[] = {
      {"empty", ""sv, ""sv},
      {"mark only", "\xFF\xFE"sv, ""sv},
      {"ascii", "\xFF\xFE\x61\0\x3D\0\x62\0"sv, "a=b"sv},
      {"no mark", "a\0"sv, "a"sv},
      {"nul unit", "\xFF\xFE\0\0"sv, "\0"sv},
      {"two and three bytes", "\xFF\xFE\xE9\0\x2D\x4E"sv, "\xC3\xA9\xE4\xB8\xAD"sv},
      {"later mark is a character", "\xFF\xFE\xFF\xFE"sv, "\xEF\xBB\xBF"sv},
      {"pair", "\x3D\xD8\x00\xDE"sv, "\xF0\x9F\x98\x80"sv},
      {"highest pair", "\xFF\xDB\xFF\xDF"sv, "\xF4\x8F\xBF\xBF"sv},
      {"high at end", "a\0\x00\xD8"sv, "a\xEF\xBF\xBD"sv},
      {"high then ascii", "\x00\xD8\x61\0"sv, "\xEF\xBF\xBD\x61"sv},
      {"high high low", "\x00\xD8\x3D\xD8\x00\xDE"sv, "\xEF\xBF\xBD\xF0\x9F\x98\x80"sv},
      {"low then ascii", "\x00\xDC\x61\0"sv, "\xEF\xBF\xBD\x61"sv},
      {"low low is one", "\x00\xDC\x01\xDC"sv, "\xEF\xBF\xBD"sv},
      {"low low low", "\x00\xDC\x01\xDC\x02\xDC"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"low then pair", "\x00\xDC\x3D\xD8\x00\xDE"sv, "\xEF\xBF\xBD\xF0\x9F\x98\x80"sv},
      {"odd byte", "\xFF\xFE\x61\0\x62"sv, "a\xEF\xBF\xBD"sv},
      {"high then odd byte", "\x00\xD8\x62"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"mark and odd byte", "\xFF\xFE\x78"sv, "\xEF\xBF\xBD"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t cut1 = 0; cut1 <= c.in.size(); ++cut1) {
      for (std::size_t cut2 = cut1; cut2 <= c.in.size(); ++cut2) {
        ASSERT_EQ(decodeInPieces(c.in, cut1, cut2), c.want) << "cuts " << cut1 << "," << cut2;
      }
    }
  }
}

TEST(Utf16leDecoderTest, FinishStartsANewText) {
  Utf16leDecoder d;
  std::string out;
  // The first text ends in a lone high surrogate, which Finish turns into U+FFFD. The mark that
  // opens the second text is then dropped again instead of being decoded as a character.
  d.Decode("\xFF\xFE\x61\0\x00\xD8"sv, out);
  d.Finish(out);
  d.Decode("\xFF\xFE\x62\0"sv, out);
  d.Finish(out);
  EXPECT_EQ(out, "a\xEF\xBF\xBD\x62");
}

}  // namespace
}  // namespace platform::text
