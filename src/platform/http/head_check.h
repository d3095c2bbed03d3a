// The rules a request head must meet before it is served, apart from how it was read:
// its framing, its Host fields, its target and its version. A head that fails them is
// refused by the server itself with the status these return, and the connection closes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request_target.h"

namespace platform::http {

// What the head parser found in a head it read whole.
struct HeadFacts {
  int minor = 1;                   // the version's minor number: HTTP/1.0 or HTTP/1.1
  int host_fields = 0;             // the number of Host fields
  std::string_view host;           // the Host field's value when there is one field
  bool transfer_encoding = false;  // a Transfer-Encoding field is present
  bool chunked = false;            // the body is framed by the chunked coding
  bool unknown_coding = false;     // a transfer coding other than chunked is named
  std::string_view target;         // the request target of the request line
};

// Returns the request target of a head that may be served, or the status to refuse it
// with: 501 for a transfer coding that is not decoded, 400 for a body framed in a way
// that cannot be trusted (Transfer-Encoding in HTTP/1.0, or without chunked), Host fields
// that are missing in HTTP/1.1, repeated or invalid, and a target that does not parse.
// `storage` and `scratch` are ParseRequestTarget's.
std::expected<RequestTarget, int> CheckHead(const HeadFacts& head, std::string& storage,
                                            std::string& scratch);

// The status to refuse a request with whose request line names a version the head parser
// did not take, from the bytes that start with the line: 505 for a well-formed version
// other than 1.0 and 1.1, 400 for any other line. Nothing while the line has no end yet.
std::optional<int> RefusedVersionStatus(std::string_view data);

// Appends the whole response that refuses a head with `status`, a code of three digits:
// the status line, a plain text type, the connection's close, and the status line's text
// as the body.
void AppendRefusal(std::string& out, int status);

}  // namespace platform::http
