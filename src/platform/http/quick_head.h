// The quick reading of a request head of the plainest form, without the work for each
// field of a general parser: the heads of nearly every client take this way, and every
// other head goes to the general parser (platform/http_server/head_parser.h).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/http/header.h"

namespace platform::http {

// What a quick head says. The method and target are views into the bytes parsed.
struct QuickHead {
  std::string_view method;
  std::string_view target;
  int version = 0;  // 10 or 11
  int host_fields = 0;
  bool keep_alive = false;  // the answer keeps the connection open, in the version's terms
};

// Parses `data` at once when it starts with a whole head of the plainest form: CRLF line
// ends, a token method, a target of visible ASCII characters, HTTP/1.0 or HTTP/1.1, token
// names followed by their colon, values of visible ASCII characters, blanks and tabs, no
// body (no Content-Length, no Transfer-Encoding), no Upgrade, Expect or Proxy-Connection
// field and Connection fields of "close" or "keep-alive" alone. Returns the length of the
// head when it took it, with `head` filled and the fields added to `header`, which the
// caller has cleared; 0 when it did not, with `header` empty again. Heads of more than
// 16 KiB or 100 fields are not taken.
size_t ParseQuickHead(std::string_view data, Header& header, QuickHead& head);

}  // namespace platform::http
