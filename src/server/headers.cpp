/*
 * Turns "name: value" texts into response headers and sets them before a wrapped handler runs.
 * HeaderList gathers and prints them, and AddHeaders copies the list into the wrapper, so a later
 * HeaderList::Set does not reach a handler built earlier.
 */
#include "server/headers.h"

#include <memory>

#include "platform/text/unicode.h"

namespace server {
namespace http = platform::http;

namespace {

class HeadersHandler final : public http::Handler {
 public:
  HeadersHandler(std::vector<Header> headers, http::HandlerPtr inner)
      : headers_(std::move(headers)), inner_(std::move(inner)) {}

  void ServeHTTP(http::ResponseWriter& w, const http::Request& req) const override {
    // Set runs before the inner handler, which therefore sees these values: with a Content-Type
    // given here, the file server skips its own type lookup. When a name is listed twice, the
    // later entry replaces the earlier one.
    for (const Header& h : headers_) w.Headers().Set(h.Name, h.Value);
    inner_->ServeHTTP(w, req);
  }

 private:
  const std::vector<Header> headers_;
  const http::HandlerPtr inner_;
};

}  // namespace

platform::Status HeaderList::Set(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return platform::Fail(platform::Error("header must be in the format 'name: value'"));
  }
  // For "X-A: b:c" the name is "X-A" and the value "b:c".
  headers_.push_back(Header{std::string(platform::text::TrimSpace(text.substr(0, colon))),
                            std::string(platform::text::TrimSpace(text.substr(colon + 1)))});
  return {};
}

std::string HeaderList::String() const {
  std::string out = "[";
  for (size_t i = 0; i < headers_.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append("{").append(headers_[i].Name).append(" ").append(headers_[i].Value).append("}");
  }
  out.push_back(']');
  return out;
}

http::HandlerPtr AddHeaders(const HeaderList& headers, http::HandlerPtr inner) {
  // Without headers the wrapper would only cost a call per request.
  if (headers.Headers().empty()) return inner;
  return std::make_shared<HeadersHandler>(headers.Headers(), std::move(inner));
}

}  // namespace server
