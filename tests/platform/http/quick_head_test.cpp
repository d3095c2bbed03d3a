/*
 * Checks the quick parser for request heads: the sizes it accepts, and what it reports about a
 * head it took. ParseQuickHead returns the number of bytes taken, or 0 to decline, and fills the
 * header and the QuickHead passed to it.
 */
#include "platform/http/quick_head.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

std::string headOf(int fields, size_t pad) {
  std::string head = "GET /p HTTP/1.1\r\nHost: h\r\n";
  // The Host line is the first field, so counting starts at 1 and the head has exactly the asked
  // number of fields when there is no padding.
  for (int i = 1; i < fields; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  if (pad > 0) head += "X-Pad: " + std::string(pad, 'p') + "\r\n";
  return head + "\r\n";
}

// Longer heads and heads of more fields go to the general parser, whatever their form.
TEST(HttpQuickHeadTest, TakesHeadsUpToItsBounds) {
  const std::string at_bound = headOf(1, 0);
  const size_t pad = (16 << 10) - at_bound.size() - std::string("X-Pad: \r\n").size();
  const struct {
    const char* name;
    std::string head;
    bool taken;
  } cases[] = {
      {"100 fields", headOf(100, 0), true},
      {"101 fields", headOf(101, 0), false},
      {"16 KiB", headOf(1, pad), true},
      {"a byte more", headOf(1, pad + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header header;
    QuickHead head;
    const size_t n = ParseQuickHead(c.head, header, head);
    EXPECT_EQ(n > 0, c.taken);
    if (!c.taken) {
      // A declined head must leave no fields behind, or the next parser would add to them.
      EXPECT_TRUE(header.Empty());
      continue;
    }
    EXPECT_EQ(n, c.head.size());
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.target, "/p");
    EXPECT_EQ(head.host_fields, 1);
  }
}

// What it reads is viewed in place and stops at the head's end.
TEST(HttpQuickHeadTest, ViewsTheBytesItTook) {
  const std::string bytes =
      "OPTIONS * HTTP/1.0\r\nhost: a\r\nHOST: b\r\nConnection: keep-alive\r\n\r\nGET /";
  Header header;
  QuickHead head;
  const size_t n = ParseQuickHead(bytes, header, head);
  // The 5 bytes left over are "GET /", the start of the next request.
  ASSERT_EQ(n, bytes.size() - 5);
  EXPECT_EQ(head.method.data(), bytes.data());
  EXPECT_EQ(head.target, "*");
  EXPECT_EQ(head.version, 10);
  EXPECT_EQ(head.host_fields, 2);
  EXPECT_TRUE(head.keep_alive);
  EXPECT_EQ(header.Size(), 3u);
}

}  // namespace
}  // namespace platform::http
