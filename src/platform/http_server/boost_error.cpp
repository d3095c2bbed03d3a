/*
 * Converts Boost codes to standard ones, then builds errors carrying them, testing for the system
 * category in both steps.
 */
#include "platform/http_server/boost_error.h"

#include <string>

namespace platform::http_server {

std::error_code StdCode(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoCode(ec.value());
  // Boost's implicit conversion to the standard type applies here and keeps the numeric value.
  return ec;
}

Error BoostError(std::string_view context, const ErrorCode& ec) {
  std::string text(context);
  text.append(": ");
  const std::error_code code = StdCode(ec);
  if (ec.category() == boost::system::system_category()) {
    text.append(ReasonText(code));
  } else {
    text.append(ec.message());
  }
  return Error(std::move(text), code);
}

}  // namespace platform::http_server
