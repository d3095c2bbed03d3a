// Sending on a connection: gather writes of memory and zero-copy file segments.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/response.h"
#include "platform/http_server/io.h"

namespace platform::http_server {

// Sends `data` whole. The socket must be in non-blocking mode.
Task<ErrorCode> SendAll(Socket& socket, std::string_view data);

// Sends the head and body that `response` recorded, framed as it decided. The socket must
// be in non-blocking mode. Fails when the peer has gone or a file segment cannot be sent
// whole; the connection is then unusable.
Task<ErrorCode> SendResponse(Socket& socket, const http::Response& response);

// How TrySendResponse went.
enum class QuickSend {
  kDone,     // the whole response has gone
  kBlocked,  // the socket took the first `sent` bytes of it and no more
  kFailed,   // the peer has gone; the handler was told
  kUnfit,    // not a response of memory alone framed by its length: SendResponse sends it
};

// Sends a response whose body, if any, is in memory and framed by its length at once,
// as far as the socket takes it without waiting: the common small response costs one
// gather write and no coroutine. On kFailed, `ec` holds the reason.
QuickSend TrySendResponse(int fd, const http::Response& response, size_t& sent, ErrorCode& ec);

// Sends `rest`, the part of `response` that TrySendResponse left, whole; a failure is
// told to the handler as SendResponse tells it.
Task<ErrorCode> SendRest(Socket& socket, const http::Response& response, std::string_view rest);

// Appends the bytes of a response that TrySendResponse had not sent, after the first
// `sent`, to `out`.
void AppendUnsent(const http::Response& response, size_t sent, std::string& out);

}  // namespace platform::http_server
