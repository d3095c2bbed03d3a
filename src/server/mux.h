// The route multiplexer: picks the handler for a request path, segment by segment.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace server {

// Routes requests by URL path. A pattern ending in "/" answers for its whole subtree, any
// other pattern for exactly its own path. Paths and patterns are compared segment by
// segment, each segment percent-decoded, so /d%6Fcs/a is a path below "/docs/". The most
// specific route wins: at each segment a literal continuation beats a subtree that begins
// there. Non-canonical paths are answered with a redirect to their clean form, and a path
// naming a subtree root without its trailing "/" with a redirect that adds it.
//
// Routes are added before serving starts; afterwards the multiplexer is read-only and
// may serve many requests at once.
class ServeMux final : public platform::http::Handler {
 public:
  ServeMux();

  // Registers `handler` under `pattern`. Returns false, and changes nothing, when `pattern`
  // does not begin with "/" or names the same route as one already registered (compared
  // after percent-decoding each segment).
  bool Handle(std::string_view pattern, platform::http::HandlerPtr handler);

  void ServeHTTP(platform::http::ResponseWriter& w,
                 const platform::http::Request& req) const override;

 private:
  struct Node {
    std::map<std::string, uint32_t, std::less<>> children;
    platform::http::HandlerPtr exact;    // route for exactly this path
    platform::http::HandlerPtr subtree;  // route for this path plus "/" and everything below
  };

  struct Match {
    const platform::http::Handler* handler = nullptr;
    bool exact = false;
    // The path plus "/" is the root of a subtree route.
    bool subtree_root = false;
  };

  // Finds the best route for the clean, escaped path `path`.
  Match match(std::string_view path) const;

  std::vector<Node> nodes_;  // nodes_[0] is the root "/"
};

}  // namespace server
