// Request targets: the origin form "/path?query", the absolute form
// "http://host/path?query" and the asterisk form "*".
#pragma once

#include <string>
#include <string_view>

#include "platform/http/url.h"

namespace platform::http {

struct RequestTarget {
  Url url;
  std::string_view host;  // the authority of an absolute-form target, else empty
};

// Reports whether `host` is a valid Host field value or authority: a registered name, an
// IPv4 address or a bracketed IP literal, optionally followed by ":" and a port. Blanks,
// user information ("user@"), paths and other characters outside those forms fail; the
// empty value, allowed in a Host field, passes.
bool ValidHost(std::string_view host);

// Splits `target` into its URL parts. The decoded path points into `target` when the
// path holds no escapes, else into `storage`; `scratch` is working space. Both strings
// keep their capacity from call to call. Fails for any other form of target and for a
// path with a malformed percent-escape.
bool ParseRequestTarget(std::string_view target, RequestTarget& out, std::string& storage,
                        std::string& scratch);

}  // namespace platform::http
