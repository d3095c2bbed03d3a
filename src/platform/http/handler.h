// Request handlers: one operation taking the response being built and the request.
#pragma once

#include <memory>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers `req` through `w`. Called concurrently from many connections.
  virtual void ServeHTTP(ResponseWriter& w, const Request& req) const = 0;
};

using HandlerPtr = std::shared_ptr<const Handler>;

}  // namespace platform::http
