/*
 * Checks the decision to serve or refuse a request head, and the bytes of a refusal. CheckHead
 * takes facts already gathered from a head and gives either the host and target or an error
 * status. RefusedVersionStatus works on raw bytes and picks between 505 and 400 from the request
 * line. AppendRefusal then writes the complete answer for such a status.
 */
#include "platform/http/head_check.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

// A served HTTP/1.1 head: one valid Host field, no transfer coding, an origin-form target.
HeadFacts plain() {
  HeadFacts head;
  head.host_fields = 1;
  head.host = "t";
  head.target = "/";
  return head;
}

TEST(HttpHeadCheckTest, RefusesFramingHostAndTarget) {
  // Transfer-Encoding: "" none, "chunked" chunked alone, "unknown" a coding not decoded,
  // "other" chunked not last.
  const struct {
    int minor;
    int host_fields;
    std::string_view host, coding, target;
    int status;  // 0: served
  } cases[] = {
      {1, 1, "t", "", "/", 0},
      {0, 0, "", "", "/", 0},
      {0, 1, "h:80", "", "/", 0},
      {1, 1, "", "", "/", 0},  // an empty Host is allowed
      {1, 1, "t", "chunked", "/", 0},
      {1, 1, "t", "unknown", "/", 501},
      {1, 0, "", "unknown", "a", 501},  // the coding is refused before anything else
      {0, 0, "", "unknown", "/", 400},
      {0, 0, "", "chunked", "/", 400},  // HTTP/1.0 knows no transfer coding
      {1, 1, "t", "other", "/", 400},
      {1, 0, "", "", "/", 400},
      {1, 2, "", "", "/", 400},
      {0, 2, "", "", "/", 400},
      {1, 1, "a b", "", "/", 400},
      {1, 1, "u@h", "", "/", 400},
      {1, 1, "h/p", "", "/", 400},
      {1, 1, "t", "", "a/b", 400},
      {1, 1, "t", "", "example.com:443", 400},
      {1, 1, "t", "", "/a%zz", 400},
      {1, 1, "t", "", "*", 0},
      {1, 1, "t", "", "http://h/p", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "1." << c.minor << " hosts " << c.host_fields << " "
                                      << c.host << " coding " << c.coding << " " << c.target);
    HeadFacts head;
    head.minor = c.minor;
    head.host_fields = c.host_fields;
    head.host = c.host;
    // The coding column becomes three flags. "chunked" and "unknown" each set their own flag
    // beside transfer_encoding, while "other" sets transfer_encoding alone, which is how a coding
    // list that does not end in chunked is told to CheckHead.
    head.transfer_encoding = !c.coding.empty();
    head.chunked = c.coding == "chunked";
    head.unknown_coding = c.coding == "unknown";
    head.target = c.target;
    std::string storage, scratch;
    const auto checked = CheckHead(head, storage, scratch);
    // A refusal carries its status as the error. Zero stands for a served head, so one column
    // covers both outcomes.
    EXPECT_EQ(checked ? 0 : checked.error(), c.status);
  }
}

TEST(HttpHeadCheckTest, ServedHeadsCarryTheirTarget) {
  HeadFacts head = plain();
  // The escaped slash separates the two path forms: decoding gives /a/b, which can no longer tell
  // %2f from a real slash, so raw_path keeps the original spelling. The port stays part of the
  // host.
  head.target = "http://example.com:8080/a%2fb?q";
  std::string storage, scratch;
  const auto checked = CheckHead(head, storage, scratch);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->host, "example.com:8080");
  EXPECT_EQ(checked->url.path, "/a/b");
  EXPECT_EQ(checked->url.raw_path, "/a%2fb");
  EXPECT_EQ(checked->url.raw_query, "q");
}

TEST(HttpHeadCheckTest, RefusedVersions) {
  const struct {
    std::string_view data;
    std::optional<int> status;
  } cases[] = {
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"GET / HTTP/1.2\r\n", 505},
      {"GET / HTTP/0.9\n", 505},
      {"GET / HTTP/10.0\r\n", 505},
      {"GET / HTTP/999.999\r\n", 505},
      {"GET / HTTP/1000.1\r\n", 400},
      {"GET / HTTP/1.1000\r\n", 400},
      {"GET / HTTP/1.x\r\n", 400},
      {"GET / HTTP/.1\r\n", 400},
      {"GET / HTTP/1.\r\n", 400},
      {"GET / HTTP/11\r\n", 400},
      {"GET / HTTPS/2.0\r\n", 400},
      {"GET / HTTP/1.1 \r\n", 400},  // a supported version fails only for its form
      {"GET / HTTP/1.0\r\n", 400},
      {"HTTP/2.0\r\n", 505},
      {"\r\n", 400},
      {"GET / HTTP/2.0", std::nullopt},  // the line goes on
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // An empty optional means that no line end has been seen, so the version cannot be judged yet.
    // With a complete line, 999.999 is still a well-formed version and gets 505, while a fourth
    // digit, as in 1000.1, makes it malformed and gives 400.
    EXPECT_EQ(RefusedVersionStatus(c.data), c.status);
  }
}

TEST(HttpHeadCheckTest, RefusalIsWholeAndClosesTheConnection) {
  // The text already in the string shows that a refusal is appended and does not overwrite what is
  // waiting there.
  std::string out = "kept";
  AppendRefusal(out, 400);
  EXPECT_EQ(out,
            "keptHTTP/1.1 400 Bad Request\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Content-Length: 15\r\n"
            "\r\n"
            "400 Bad Request");
  for (const int status : {431, 501, 505}) {
    SCOPED_TRACE(status);
    out.clear();
    AppendRefusal(out, status);
    const size_t line_end = out.find("\r\n");
    // "HTTP/1.1 " takes 9 characters, so the cut leaves the status and its reason, such as "400
    // Bad Request". The body repeats that text, and its size must equal Content-Length, or the
    // client would misjudge where the answer ends.
    const std::string_view line = std::string_view(out).substr(9, line_end - 9);
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + std::string(line)));
    EXPECT_NE(out.find("\r\nContent-Length: " + std::to_string(line.size()) + "\r\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace platform::http
