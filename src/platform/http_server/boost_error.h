// The one bridge between Boost's error codes and this system's errors.
#pragma once

#include <string_view>
#include <system_error>

#include "platform/error.h"
#include "platform/http_server/io.h"

namespace platform::http_server {

// Returns Boost's code of errno `errnum`, as Asio's operations report it.
inline ErrorCode BoostCode(int errnum) {
  return ErrorCode(errnum, boost::system::system_category());
}

// Returns the standard code of `ec`: the errno code for one of the operating system's.
std::error_code StdCode(const ErrorCode& ec);

// Returns the error "CONTEXT: REASON" that carries `ec`'s code, REASON being the
// operating system's short, lower-case description for one of its codes ("broken pipe")
// and Boost's message for any other.
Error BoostError(std::string_view context, const ErrorCode& ec);

}  // namespace platform::http_server
