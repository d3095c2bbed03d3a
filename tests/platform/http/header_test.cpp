/*
 * Checks how header names are normalised and how the field list behaves as it is edited. Names are
 * stored in canonical case and looked up without regard to case, and fields keep the order in
 * which they were added.
 */
#include "platform/http/header.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::http {
namespace {

// A letter is raised at the start and after each hyphen, and lowered elsewhere; an underscore
// starts no new word, so x_y becomes X_y.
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

}  // namespace
}  // namespace platform::http
