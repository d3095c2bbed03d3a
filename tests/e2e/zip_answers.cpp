/*
 * Compares one response with what serving a ZIP entry, or refusing it, must give. Both checks
 * return at once when the response carries an error, but ASSERT leaves only the helper, so the
 * calling test runs on.
 */
#include "e2e/zip_answers.h"

namespace e2e {
namespace {

constexpr std::size_t kResponseBuffer = 2048;  // larger bodies go out without a length

}  // namespace

void ExpectEntry(const Response& r, std::string_view type, std::string_view body) {
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  if (!type.empty()) {
    EXPECT_EQ(r.Header("Content-Type"), type);
  }
  EXPECT_EQ(r.body.size(), body.size());
  EXPECT_TRUE(r.body == body) << "body differs";
  // The limit itself still counts as fitting: 2048 bytes need a Content-Length, 2049 must come
  // without one.
  if (body.size() <= kResponseBuffer) {
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
  } else {
    EXPECT_FALSE(r.Has("Content-Length"));
  }
  for (const char* absent : {"Last-Modified", "Etag", "Accept-Ranges", "Content-Encoding",
                             "X-Content-Type-Options", "Location"}) {
    EXPECT_FALSE(r.Has(absent)) << absent;
  }
}

void ExpectError(const Response& r, long status, std::string_view message) {
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, std::string(message) + "\n");
  EXPECT_EQ(r.Header("Content-Type"), kText);
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

}  // namespace e2e
