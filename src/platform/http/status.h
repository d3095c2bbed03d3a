// Status codes: reason phrases and which statuses carry a body.
#pragma once

#include <string_view>

namespace platform::http {

// Returns the reason phrase of `code` ("Not Found"), or empty for a code without one.
std::string_view StatusText(int code);

// Reports whether a response with `code` may carry a body: false for 1xx, 204 and 304.
constexpr bool BodyAllowedForStatus(int code) {
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}

}  // namespace platform::http
