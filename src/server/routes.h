// The route table: each location's content handler behind prefix stripping, in a route
// multiplexer.
#pragma once

#include <vector>

#include "config/location.h"
#include "platform/http/handler.h"

namespace server {

// Builds the route table from `locations`, logging one line per location, and returns it as
// the server's request handler: every request is passed to it unchanged.
platform::http::HandlerPtr NewHandler(const std::vector<config::Location>& locations);

}  // namespace server
