#include "platform/http/request_target.h"

#include <array>
#include <string_view>

#include "platform/http/url.h"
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

// The characters of a registered name: unreserved, sub-delims and percent-escapes. A
// table, as every request's Host is checked.
constexpr std::array<bool, 256> kRegNameChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (const char c : std::string_view("-._~!$&'()*+,;=%")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool regNameChar(char c) { return kRegNameChars[static_cast<unsigned char>(c)]; }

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
  return !host.empty() && ValidHost(host);
}

}  // namespace

bool ValidHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = host.substr(1, close - 1);
    for (const char c : literal) {
      if (!regNameChar(c) && c != ':') return false;
    }
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    port = after.empty() ? after : after.substr(1);
    name = {};
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  for (const char c : name) {
    if (!regNameChar(c)) return false;
  }
  return text::AllAsciiDigits(port);
}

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
  // Only an absolute-form target can have an empty path here. It stays empty, so that the
  // route table redirects it to "/" like any other path that is not in canonical form.

  if (raw.find('%') == std::string_view::npos) {
    out.url.path = raw;
    // Most paths are their own escaped form: no raw form to keep.
    if (EscapesToItself(raw)) return true;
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
