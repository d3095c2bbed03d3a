#include "platform/http/request_target.h"

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (text::LowerAscii(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Removes the scheme and authority of an absolute-form target, leaving its path and query.
bool takeAuthority(std::string_view& rest, std::string_view& host) {
  if (startsWithFold(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (startsWithFold(rest, "https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  const size_t end = rest.find_first_of("/?");
  host = rest.substr(0, end);
  rest.remove_prefix(host.size());
  // User information has no place in a request, and a host cannot be empty.
  return !host.empty() && host.find('@') == std::string_view::npos;
}

}  // namespace

bool ParseRequestTarget(std::string_view target, RequestTarget& out, std::string& storage,
                        std::string& scratch) {
  out = RequestTarget{};
  if (target == "*") {
    out.url.path = target;
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/' && !takeAuthority(rest, out.host)) return false;

  std::string_view raw = rest;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    raw = rest.substr(0, q);
    out.url.raw_query = rest.substr(q + 1);
  }
  if (raw.empty()) raw = "/";  // only an absolute-form target can get here

  if (raw.find('%') == std::string_view::npos) {
    out.url.path = raw;
  } else {
    storage.clear();
    if (!AppendUnescaped(storage, raw)) return false;
    out.url.path = storage;
  }
  scratch.clear();
  AppendEscapedPath(scratch, out.url.path);
  if (scratch != raw) out.url.raw_path = raw;
  return true;
}

}  // namespace platform::http
