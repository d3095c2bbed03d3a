// A request as handlers see it.
#pragma once

#include <string_view>

#include "platform/http/header.h"
#include "platform/http/url.h"

namespace platform::http {

// Every view points into storage that the connection owns for the duration of the
// handler call; copying a Request is cheap and a copy may carry a different Url.
struct Request {
  std::string_view method;
  int proto_major = 1;
  int proto_minor = 1;
  std::string_view request_uri;  // the request target exactly as sent
  Url url;
  std::string_view host;           // from the absolute-form target, else the Host field
  std::string_view remote_addr;    // "ip:port" of the peer ("[ip]:port" for IPv6)
  const Header* header = nullptr;  // never null in a request the server hands out

  const Header& Headers() const { return *header; }
  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
};

}  // namespace platform::http
