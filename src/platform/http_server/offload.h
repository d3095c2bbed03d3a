// Running the job a handler left for the work pool, and resuming the connection after it.
#pragma once

#include "platform/http_server/io.h"
#include "platform/http_server/response.h"

namespace platform::http {

// Runs the job that the handler left on `response` (see ResponseWriter::Offload), if any,
// on the shared work pool and completes on the caller's event loop once it has answered.
// Meanwhile `socket` is watched: when the client closes or resets the connection, the
// job's stop token is requested, so that work nobody waits for ends within a piece. A
// client that sends more bytes first (a pipelined request) is no longer watched, since
// its close could not be told apart from them. An exception that ends the job is rethrown
// here.
Task<void> RunOffloaded(Response& response, Socket& socket);

}  // namespace platform::http
