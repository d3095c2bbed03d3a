#include "platform/logging/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace platform::logging {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

void writeAll(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader has gone: the line is lost, the process goes on
    }
    data += n;
    size -= static_cast<size_t>(n);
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
  line.append(stamp, static_cast<size_t>(stamp_len)).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  const std::lock_guard lock(logMutex());
  writeAll(line.data(), line.size());
}

void Fatal(std::string_view message) {
  Print(message);
  // Other threads may still be running: end at once, without running destructors.
  std::_Exit(1);
}

}  // namespace platform::logging
