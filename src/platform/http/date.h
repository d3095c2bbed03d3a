// Dates in the fixed-length format of HTTP headers: "Tue, 15 Dec 2026 22:21:49 GMT".
#pragma once

#include <ctime>
#include <string>

namespace platform::http {

inline constexpr size_t kHttpDateSize = 29;

// Writes `t` as an HTTP date into `out`, which must hold kHttpDateSize bytes.
void FormatHttpDate(std::time_t t, char* out);

// Appends the current time as an HTTP date. The text is formatted once per second and
// thread.
void AppendCurrentHttpDate(std::string& out);

}  // namespace platform::http
