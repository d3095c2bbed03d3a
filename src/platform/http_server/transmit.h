// Sending on a connection: gather writes of memory and zero-copy file segments.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string_view>

#include "platform/http_server/io.h"
#include "platform/http_server/response.h"

namespace platform::http {

// Sends `data` whole. The socket must be in non-blocking mode.
Task<ErrorCode> SendAll(Socket& socket, std::string_view data);

// Sends the head and body that `response` recorded, framed as it decided. The socket must
// be in non-blocking mode. Fails when the peer has gone or a file segment cannot be sent
// whole; the connection is then unusable.
Task<ErrorCode> SendResponse(Socket& socket, const Response& response);

}  // namespace platform::http
