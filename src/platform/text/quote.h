// Quoting of texts for log lines.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Returns `s` in double quotes with backslash escapes for quotes, backslashes, control
// characters, non-printable code points and bytes that are not valid UTF-8 (as \xHH).
std::string Quote(std::string_view s);

// Reports whether Quote shows `cp` as it is: letters, marks, numbers, punctuation, symbols
// and the ASCII space. Controls, format characters, other separators, private use and
// unassigned code points are escaped.
bool IsPrint(char32_t cp);

}  // namespace platform::text
