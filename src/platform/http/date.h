// Dates of HTTP headers: written in the fixed-length form "Tue, 15 Dec 2026 22:21:49 GMT",
// read in that form and the two obsolete ones.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

inline constexpr size_t kHttpDateSize = 29;

// The first and last second that an HTTP date can carry: 0001-01-01 00:00:00 and
// 9999-12-31 23:59:59.
inline constexpr std::time_t kFirstHttpDate = -62135596800;
inline constexpr std::time_t kLastHttpDate = 253402300799;

// Writes `t` as an HTTP date into `out`, which must hold kHttpDateSize bytes. Returns
// false, and writes nothing, for a time outside kFirstHttpDate to kLastHttpDate.
[[nodiscard]] bool FormatHttpDate(std::time_t t, char* out);

// Returns `t` as an HTTP date from a small cache of the thread's recent dates, so that
// the modification time of a file served again is not formatted again. The text stays
// valid until the thread's next call. Empty for a time that FormatHttpDate cannot write.
std::string_view CachedHttpDate(std::time_t t);

// Appends the current time as an HTTP date. The text is formatted once per second and
// thread.
void AppendCurrentHttpDate(std::string& out);

// Parses an HTTP date in any of its three forms, tried in this order: the fixed-length
// form above, the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and the asctime form
// "Sun Nov  6 08:49:37 1994". Names are case-sensitive and the day name is not checked
// against the date. A two-digit year is taken as the most recent year with those digits
// that is not more than 50 years after `now`. Returns nothing for any other text.
std::optional<std::time_t> ParseHttpDate(std::string_view text, std::time_t now);

// Parses an HTTP date against the current time.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace platform::http
