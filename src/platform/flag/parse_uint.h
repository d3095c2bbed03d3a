// Unsigned integers as the command line writes them.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace platform::flag {

// Parses `text` as an unsigned 64-bit integer: decimal digits; hexadecimal after "0x" or
// "0X"; octal after "0o", "0O" or a bare leading "0"; binary after "0b" or "0B". Single
// underscores may stand between digits and right after a base prefix; no sign, no blanks.
// Fails with "parse error" for any other text and "value out of range" for a number
// above 18446744073709551615.
Result<uint64_t> ParseUint(std::string_view text);

}  // namespace platform::flag
