#include "platform/http/header.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::http {
namespace {

TEST(HttpHeaderTest, CanonicalHeaderKey) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"etag", "Etag"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y", "X_y"},
      // Every token character that is no letter, digit or "-".
      {"x!#$%&'*+.^_`|~Y", "X!#$%&'*+.^_`|~y"},
      {"bad name", "bad name"},  // not a token: unchanged
      {"b\xc3\xa4"
       "d",
       "b\xc3\xa4"
       "d"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::CanonicalHeaderKey(c.in), c.want);
  }
}

// Flattens the fields in iteration order, so one comparison covers names, values, duplicates and
// order.
std::vector<std::string> fields(const Header& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.push_back(f.name + ": " + f.value);
  return out;
}

TEST(HttpHeaderTest, SetAddGetDel) {
  Header h;
  h.Add("accept", "a");
  h.Add("x-one", "1");
  h.Add("ACCEPT", "b");
  // With several values for a name, Get returns the one added first.
  EXPECT_EQ(h.Get("Accept"), "a");
  EXPECT_EQ(fields(h), (std::vector<std::string>{"Accept: a", "X-One: 1", "Accept: b"}));

  h.Set("aCCept", "c");  // replaces every value, keeping the first position
  EXPECT_EQ(fields(h), (std::vector<std::string>{"Accept: c", "X-One: 1"}));

  h.Set("Empty", "");
  EXPECT_TRUE(h.Has("empty"));
  // Get gives the same empty text for an empty value and for a missing field; Has tells them
  // apart.
  EXPECT_EQ(h.Get("empty"), "");
  EXPECT_FALSE(h.Has("missing"));

  h.Del("ACCEPT");
  EXPECT_EQ(fields(h), (std::vector<std::string>{"X-One: 1", "Empty: "}));
  EXPECT_EQ(h.Get("Accept"), "");

  h.Clear();
  EXPECT_TRUE(h.Empty());
  h.Add("x-two", "2");  // reuses a slot that held another field
  EXPECT_EQ(fields(h), (std::vector<std::string>{"X-Two: 2"}));
}

// Every character that has no place in a field is blanked wherever it stands: values are
// checked eight bytes at a time before the character loop takes over.
TEST(HttpHeaderTest, FieldValuesLoseTheirControlCharactersAtAnyPlace) {
  const std::string clean = "abcdefghijklmnopqrstu";  // 21 characters: two words and more
  for (const char bad : {'\x01', '\x1b', '\x7f', '\r', '\n', '\x1f'}) {
    for (size_t at = 1; at + 1 < clean.size(); ++at) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(bad) << " at " << at);
      std::string value = clean;
      value[at] = bad;
      std::string out = "X: ";
      AppendFieldValue(out, value);
      std::string want = "X: " + clean;
      want[3 + at] = ' ';
      EXPECT_EQ(out, want);
    }
  }
  // Tabs inside stay, bytes above ASCII too.
  std::string out;
  AppendFieldValue(out,
                   "a\tb\xc3\xa9"
                   "c\xff\x80"
                   "defghijk");
  EXPECT_EQ(out,
            "a\tb\xc3\xa9"
            "c\xff\x80"
            "defghijk");
}

// A slot kept from the request before keeps its name's check only while it holds that
// name: a bad name stored over a good one is known bad, and the other way round.
TEST(HttpHeaderTest, ReusedSlotsKnowWhetherTheirNameIsAToken) {
  Header h;
  const auto validity = [&h] {
    std::vector<bool> v;
    for (const Header::Field& f : h) v.push_back(f.valid_name);
    return v;
  };
  h.Add("Host", "a");
  h.Add("Bad Name", "b");
  EXPECT_EQ(validity(), (std::vector<bool>{true, false}));
  h.Clear();
  h.Add("Host", "a");
  h.Add("Bad Name", "b");
  EXPECT_EQ(validity(), (std::vector<bool>{true, false}));
  h.Clear();
  h.Add("Bad Name", "b");
  h.Add("host", "a");
  h.Set("", "c");
  EXPECT_EQ(validity(), (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace platform::http
