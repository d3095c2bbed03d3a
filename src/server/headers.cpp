#include "server/headers.h"

namespace server {

platform::Status HeaderList::Set(std::string_view text) {
  // The value syntax and the wrapper that applies the headers arrive later; until then
  // every occurrence is accepted and has no effect.
  (void)text;
  return {};
}

platform::http::HandlerPtr AddHeaders(const HeaderList& /*headers*/,
                                      platform::http::HandlerPtr inner) {
  return inner;
}

}  // namespace server
