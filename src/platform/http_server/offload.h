// Running the job a handler left for the work pool, and resuming the connection after it.
#pragma once

#include "platform/http/response.h"
#include "platform/http_server/io.h"
#include "platform/sync/work_pool.h"

namespace platform::http_server {

// Runs the job that the handler left on `response` (see ResponseWriter::Offload), if any,
// on `pool` and completes on the caller's event loop once it has answered. When the pool
// refuses the job, it runs here at once with its stop token already stopped, so that it
// answers 503 without doing its work. Meanwhile `socket` is watched: once the client has
// closed, shut down its sending side or reset the connection, whatever it sent before,
// the job's stop token is requested, so that work nobody waits for ends within a piece,
// and a job still queued ends as soon as it begins. Bytes that the client sends meanwhile,
// such as a pipelined request, are left for the connection to read. An exception that
// ends the job is rethrown here.
Task<void> RunOffloaded(http::Response& response, Socket& socket,
                        sync::WorkPool& pool = sync::WorkPool::Shared());

}  // namespace platform::http_server
