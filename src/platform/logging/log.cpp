#include "platform/logging/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/fs/io.h"
#include "platform/text/ascii.h"

namespace platform::logging {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

// Returns the length of the control character that a terminal would act on at byte `i`
// of `s`, 0 when there is none: C0 controls other than tab and line feed, DEL, and the C1
// controls (U+0080 to U+009F, two bytes in UTF-8).
size_t controlAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// Appends `message` with every control character a terminal acts on written as \xHH, one
// per byte: a path from a request cannot move the cursor or recolour the log.
void appendVisible(std::string& out, std::string_view message) {
  for (size_t i = 0; i < message.size();) {
    const size_t n = controlAt(message, i);
    if (n == 0) {
      out.push_back(message[i++]);
      continue;
    }
    for (size_t k = 0; k < n; ++k, ++i) {
      const auto c = static_cast<unsigned char>(message[i]);
      const char escaped[4] = {'\\', 'x', text::kLowerHexDigits[c >> 4],
                               text::kLowerHexDigits[c & 15]};
      out.append(escaped, 4);
    }
  }
}

}  // namespace

void Print(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const int stamp_len =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(stamp_len) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(stamp_len));
  appendVisible(line, message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  const std::lock_guard lock(logMutex());
  // A failed write means the reader has gone: the line is lost, the process goes on.
  (void)fs::WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Print(message);
  // Other threads may still be running: end at once, without running destructors.
  std::_Exit(1);
}

}  // namespace platform::logging
