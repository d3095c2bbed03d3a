/*
 * Wraps a handler so that it sees request paths without a fixed prefix, and answers 404 when the
 * prefix is missing.
 */
#include "server/strip_prefix.h"

#include <memory>
#include <utility>

#include "server/reply.h"

namespace server {
namespace http = platform::http;

namespace {

class PrefixStripper final : public http::Handler {
 public:
  PrefixStripper(std::string prefix, http::HandlerPtr inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  void ServeHTTP(http::ResponseWriter& w, const http::Request& req) const override {
    std::string_view path = req.url.path;
    std::string_view raw = req.url.raw_path;
    const bool path_shorter = path.starts_with(prefix_);
    const bool raw_shorter = raw.starts_with(prefix_);
    // An empty `raw` is allowed, but one that spells the prefix differently, such as "/d%6Fcs/a"
    // for "/docs/", gets a 404.
    if (!path_shorter || (!raw.empty() && !raw_shorter)) {
      NotFound(w);
      return;
    }
    path.remove_prefix(prefix_.size());
    if (raw_shorter) raw.remove_prefix(prefix_.size());
    // The caller's request is const, so the shortened paths go into a copy: prefix "/docs/" turns
    // "/docs/a" into "a".
    http::Request inner_req = req;
    inner_req.url.path = path;
    inner_req.url.raw_path = raw;
    inner_->ServeHTTP(w, inner_req);
  }

 private:
  std::string prefix_;
  http::HandlerPtr inner_;
};

}  // namespace

http::HandlerPtr StripPrefix(std::string prefix, http::HandlerPtr inner) {
  if (prefix.empty()) return inner;
  return std::make_shared<PrefixStripper>(std::move(prefix), std::move(inner));
}

}  // namespace server
