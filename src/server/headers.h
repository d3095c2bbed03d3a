// Extra response headers from the command line, set on every response.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/handler.h"

namespace server {

struct Header {
  std::string Name;
  std::string Value;
};

class HeaderList {
 public:
  // Appends the header given as 'name: value' (split at the first ":", both parts trimmed
  // of Unicode white space). Fails, leaving the list as it was, when there is no ":".
  platform::Status Set(std::string_view text);
  // Returns the list as "[{Name Value} {Name Value}]"; "[]" when it is empty.
  std::string String() const;
  const std::vector<Header>& Headers() const { return headers_; }

 private:
  std::vector<Header> headers_;
};

// Returns the handler that sets every header of `headers` on the response, replacing any
// value already there, and then calls `inner` with the same response and request.
platform::http::HandlerPtr AddHeaders(const HeaderList& headers, platform::http::HandlerPtr inner);

}  // namespace server
