// Prefix stripping: the handler that removes a location's path from the request path.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace server {

// Returns a handler that removes `prefix` from the front of the request's decoded path
// and of its raw path (when the request carries one) and passes a copy of the request
// with the shortened URL to `inner`. A request whose decoded path, or non-empty raw path,
// does not get shorter gets the not-found reply. An empty `prefix` returns `inner` itself.
platform::http::HandlerPtr StripPrefix(std::string prefix, platform::http::HandlerPtr inner);

}  // namespace server
