// Running the job a handler left for the work pool, and resuming the connection after it.
#pragma once

#include "platform/http/io.h"
#include "platform/http/response.h"

namespace platform::http {

// Runs the job that the handler left on `response` (see ResponseWriter::Offload), if any,
// on the shared work pool and completes on the caller's event loop once it has answered.
// An exception that ends the job is rethrown here.
Task<void> RunOffloaded(Response& response);

}  // namespace platform::http
