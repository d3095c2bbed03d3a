/*
 * Captures what the logger writes to stderr and checks which bytes of a message it escapes and how
 * it ends the line.
 */
#include "platform/logging/log.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/quote.h"

namespace platform::logging {
namespace {

// Returns what Print writes for `message`, without the date and time.
std::string printed(std::string_view message) {
  ::testing::internal::CaptureStderr();
  Print(message);
  const std::string line = ::testing::internal::GetCapturedStderr();
  // The date and time take 20 characters. A shorter line is returned whole, as substr would throw
  // beyond its end.
  return line.size() >= 20 ? line.substr(20) : line;
}

TEST(LogTest, LinesCarryNoTerminalControls) {
  struct Case {
    std::string message;
    std::string want;
  };
  // A line feed is added only where none ends the message. The bytes c2 9b encode a control
  // character and are escaped; c3 a9 is a letter and stays.
  const Case cases[] = {
      {"plain", "plain\n"},
      {"ends in a line feed\n", "ends in a line feed\n"},
      {"trace\nnext line\ttab", "trace\nnext line\ttab\n"},
      {"http: error reading directory: open /a\x1b[31mred: x",
       "http: error reading directory: open /a\\x1b[31mred: x\n"},
      {std::string("nul\0bell\a del\x7f cr\r", 18), "nul\\x00bell\\x07 del\\x7f cr\\x0d\n"},
      {"csi \xc2\x9b and \xc3\xa9 stay apart", "csi \\xc2\\x9b and \xc3\xa9 stay apart\n"},
      {"lone \xc2", "lone \xc2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::Quote(c.message));
    EXPECT_EQ(printed(c.message), c.want);
  }
}

}  // namespace
}  // namespace platform::logging
