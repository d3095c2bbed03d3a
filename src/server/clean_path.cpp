/*
 * Brings URL paths into canonical form and tests whether they already have it. CleanPath rebuilds
 * the path element by element, while IsCleanPath walks the same elements and stops at the first
 * that CleanPath would alter. A change to the rules of one has to be made in the other.
 */
#include "server/clean_path.h"

namespace server {

std::string CleanPath(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 1);
  out.push_back('/');
  size_t i = 0;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // At the root a ".." has nowhere to go and simply disappears.
      if (out.size() > 1) {
        const size_t slash = out.rfind('/');
        // Removes the last element with its slash, "/a/b" becoming "/a", but keeps the root's
        // slash, so "/a" becomes "/".
        out.resize(slash == 0 ? 1 : slash);
      }
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(elem);
  }
  // The loop drops a trailing "/", so it is put back here; the size test keeps "/a/../" from
  // becoming "//".
  if (!p.empty() && p.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  size_t i = 1;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(i, end - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    // After a trailing "/" this equals the size and ends the loop, so "/a/" passes, while "/a//"
    // still yields an empty element and fails.
    i = end + 1;
  }
  return true;
}

}  // namespace server
