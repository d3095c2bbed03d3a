// Quoting of texts for log lines.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Returns `s` in double quotes with backslash escapes for quotes, backslashes, control
// characters, non-printable code points and bytes that are not valid UTF-8 (as \xHH).
std::string Quote(std::string_view s);

}  // namespace platform::text
