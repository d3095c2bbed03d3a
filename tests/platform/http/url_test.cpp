/*
 * Table-driven checks of percent-encoding in URL paths. Escaping and unescaping are tested apart,
 * then the check for an acceptable encoded path, and last EscapedPath, whose choice between the
 * sent form and a fresh escape depends on those rules.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(HttpUrlTest, EscapePath) {
  // The row with a NUL byte gives its length, 4, since a view built from the bare literal would
  // stop after the slash.
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"", ""},
      {"/a/b.html", "/a/b.html"},
      {"/-._~$&+,/:;=@", "/-._~$&+,/:;=@"},
      {"/a b", "/a%20b"},
      {"/100%", "/100%25"},
      {"/?#[]!'()*\"<>", "/%3F%23%5B%5D%21%27%28%29%2A%22%3C%3E"},
      {"/\xc3\xa9t\xc3\xa9", "/%C3%A9t%C3%A9"},
      {std::string_view("/\0\x7f\xff", 4), "/%00%7F%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(EscapePath(c.path), c.want);
    // True exactly when escaping changes nothing: "/a/b.html" passes, "/a b" does not.
    EXPECT_EQ(EscapesToItself(c.path), c.path == c.want);
    // Starting from a non-empty string shows that the escaped path is appended and what was there
    // stays.
    std::string out = "x";
    AppendEscapedPath(out, c.path);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

TEST(HttpUrlTest, Unescape) {
  // A plus stays a plus, and "%%41" fails because the first percent sign is followed by "%4", not
  // two hex digits.
  const struct {
    std::string_view in;
    std::optional<std::string> want;
  } cases[] = {
      {"/plain", "/plain"},
      {"/a%20b", "/a b"},
      {"%2f%2F", "//"},
      {"+", "+"},
      {"%00", std::string(1, '\0')},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"a%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Unescape(c.in), c.want);
  }
}

TEST(HttpUrlTest, ValidEncodedPath) {
  // Wider than what EscapePath leaves alone: it would turn "!" into "%21", yet a sent path may
  // hold either.
  EXPECT_TRUE(ValidEncodedPath("/a-b._~!$&'()*+,;=:@[]/%41"));
  EXPECT_TRUE(ValidEncodedPath(""));
  for (std::string_view bad : {"/a b", "/a\"b", "/a<b", "/a?b", "/a#b", "/\xc3\xa9", "/a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidEncodedPath(bad));
  }
}

TEST(HttpUrlTest, EscapedPathPrefersTheFormSent) {
  const struct {
    std::string_view path, raw_path, want;
  } cases[] = {
      {"/a b", "", "/a%20b"},
      {"/a b", "/a%20b", "/a%20b"},
      {"/a/b", "/a%2Fb", "/a%2Fb"},  // an escaped slash is kept as sent
      {"/a!b", "/a!b", "/a!b"},      // allowed unescaped in a sent path
      {"/a b", "/a%20c", "/a%20b"},  // does not decode to path
      {"/a b", "/a b", "/a%20b"},    // not a valid encoding
      {"/a%b", "/a%b", "/a%25b"},    // bad escape
      {"*", "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " | " + std::string(c.raw_path));
    const Url u{.path = c.path, .raw_path = c.raw_path, .raw_query = ""};
    EXPECT_EQ(u.EscapedPath(), c.want);
  }
}

}  // namespace
}  // namespace platform::http
