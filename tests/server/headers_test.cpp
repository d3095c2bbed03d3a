/*
 * Checks how "name: value" texts are parsed into a header list and how that list is then put on
 * responses. The first tests feed text to the list and read back its entries or its printed form.
 * The later ones wrap a small handler with the list and look both at what that handler saw and at
 * what was finally sent.
 */
#include "server/headers.h"

#include <gtest/gtest.h>

#include "support/recording_writer.h"
#include "support/test_request.h"

namespace server {
namespace {

using testing_support::RecordingWriter;
using testing_support::TestRequest;

TEST(HeaderListTest, SetSplitsAtTheFirstColonAndTrims) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::string_view value;
  };
  // Just the first colon divides, so "a:b:c" has the value "b:c". Names are not validated: an
  // empty one or one with a blank is kept. Trimming covers Unicode blanks too, here U+00A0 in
  // front and U+3000 at the end.
  const Case cases[] = {
      {"x-frame-options: DENY", "x-frame-options", "DENY"},
      {"a:b:c", "a", "b:c"},
      {": value", "", "value"},
      {"bad name: x", "bad name", "x"},
      {"X-Empty:", "X-Empty", ""},
      {"\xc2\xa0 X-Pad \t:\t padded \xe3\x80\x80", "X-Pad", "padded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HeaderList list;
    ASSERT_TRUE(list.Set(c.text).has_value());
    // Fatal, because element 0 is read next.
    ASSERT_EQ(list.Headers().size(), 1u);
    EXPECT_EQ(list.Headers()[0].Name, c.name);
    EXPECT_EQ(list.Headers()[0].Value, c.value);
  }
}

TEST(HeaderListTest, TextWithoutColonIsRefusedAndLeavesTheList) {
  HeaderList list;
  ASSERT_TRUE(list.Set("A: 1").has_value());
  const auto st = list.Set("X-Test");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "header must be in the format 'name: value'");
  EXPECT_EQ(list.Headers().size(), 1u);
}

TEST(HeaderListTest, StringForm) {
  HeaderList list;
  EXPECT_EQ(list.String(), "[]");
  ASSERT_TRUE(list.Set("A: 1").has_value());
  ASSERT_TRUE(list.Set("B-C: x y").has_value());
  EXPECT_EQ(list.String(), "[{A 1} {B-C x y}]");
}

class recordingHandler final : public platform::http::Handler {
 public:
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request&) const override {
    // Read before the header goes out, so it proves the values were in place when the inner
    // handler started.
    seen = std::string(w.Headers().Get("Cache-Control"));
    w.WriteHeader(204);
  }
  // Mutable because ServeHTTP is const.
  mutable std::string seen;
};

TEST(AddHeadersTest, SetsEveryHeaderBeforeTheInnerHandlerLaterOneWins) {
  HeaderList list;
  ASSERT_TRUE(list.Set("cache-control: no-cache").has_value());
  ASSERT_TRUE(list.Set("Cache-Control: max-age=60").has_value());
  ASSERT_TRUE(list.Set("x-frame-options: DENY").has_value());
  auto inner = std::make_shared<recordingHandler>();
  const auto h = AddHeaders(list, inner);

  RecordingWriter w;
  w.Headers().Set("Cache-Control", "private");
  const TestRequest req("GET", "/");
  h->ServeHTTP(w, req);
  EXPECT_EQ(inner->seen, "max-age=60");
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.Sent("X-Frame-Options"), "DENY");
  // Three values were set for this name: "private", "no-cache" and "max-age=60". Counting the
  // entries shows that each replaced the one before and none was added beside it.
  size_t cache_lines = 0;
  for (const auto& f : w.Headers()) cache_lines += f.name == "Cache-Control" ? 1 : 0;
  EXPECT_EQ(cache_lines, 1u);
}

TEST(AddHeadersTest, EmptyListLeavesTheHandlerAlone) {
  auto inner = std::make_shared<recordingHandler>();
  // Compares the pointers: the same object comes back, with no wrapper around it.
  EXPECT_EQ(AddHeaders(HeaderList(), inner), inner);
}

}  // namespace
}  // namespace server
