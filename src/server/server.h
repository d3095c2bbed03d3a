// The route table: locations turned into routes, and directory serving.
#pragma once

#include <memory>
#include <vector>

#include "config/app_config.h"
#include "platform/http/handler.h"

namespace server {

// The top request handler of the server.
class Handler final : public platform::http::Handler {
 public:
  explicit Handler(platform::http::HandlerPtr handler) : handler_(std::move(handler)) {}
  // Passes the response and the request, unchanged, to the route multiplexer.
  void ServeHTTP(platform::http::ResponseWriter& w,
                 const platform::http::Request& req) const override {
    handler_->ServeHTTP(w, req);
  }

 private:
  platform::http::HandlerPtr handler_;
};

// Builds the route table from `locations`, logging one line per location, and returns the
// handler in front of it.
std::shared_ptr<Handler> NewHandler(const std::vector<config::Location>& locations);

}  // namespace server
