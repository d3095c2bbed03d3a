// The process-wide logger: whole lines "YYYY/MM/DD HH:MM:SS message" on standard error.
#pragma once

#include <string_view>

namespace platform::logging {

// Writes `message` as one line, prefixed with the local date and time; a line feed is
// added when the message has none. Lines from concurrent callers never interleave.
void Print(std::string_view message);

// Writes `message` like Print and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace platform::logging
