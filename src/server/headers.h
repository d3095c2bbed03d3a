// Extra response headers from the command line, set on every response.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/handler.h"

namespace server {

struct Header {
  std::string Name;
  std::string Value;
};

class HeaderList {
 public:
  // Appends one header given in 'name: value' form.
  platform::Status Set(std::string_view text);
  const std::vector<Header>& Headers() const { return headers_; }

 private:
  std::vector<Header> headers_;
};

// Returns the handler that puts `headers` on the response and then calls `inner`.
platform::http::HandlerPtr AddHeaders(const HeaderList& headers, platform::http::HandlerPtr inner);

}  // namespace server
