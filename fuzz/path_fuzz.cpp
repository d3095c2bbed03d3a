// Feeds request targets to the target parser and the path cleaner and stops when a cleaned
// path could leave the root: it must begin with "/", hold no "." or ".." segment and no
// empty one, be clean by the cleaner's own test, and clean to itself again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/request_target.h"
#include "server/clean_path.h"

namespace {

bool staysInside(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  size_t i = 1;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(i, end - i);
    // Only the last segment may be empty (a trailing slash).
    if ((seg.empty() && end != p.size() - 1 && end != p.size()) || seg == "." || seg == "..") {
      return false;
    }
    i = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  platform::http::RequestTarget t;
  std::string storage;
  std::string scratch;
  if (!platform::http::ParseRequestTarget(target, t, storage, scratch)) return 0;
  if (t.url.path == "*") return 0;
  const std::string cleaned = server::CleanPath(t.url.path);
  if (!staysInside(cleaned)) std::abort();
  if (cleaned.size() > 1 && cleaned.find("//") != std::string::npos) std::abort();
  if (!server::IsCleanPath(cleaned)) std::abort();
  if (server::CleanPath(cleaned) != cleaned) std::abort();
  if (server::IsCleanPath(t.url.path) && cleaned != t.url.path) std::abort();
  return 0;
}
