#include "server/mux.h"

#include <optional>
#include <utility>

#include "platform/http/url.h"
#include "server/clean_path.h"
#include "server/reply.h"

namespace server {
namespace http = platform::http;

namespace {

// Returns the segment in the form routes are keyed by. A segment that does not decode
// stays literal: it then matches only a pattern segment spelled the same way.
std::string_view decodedSegment(std::string_view seg, std::string& scratch) {
  if (seg.find('%') == std::string_view::npos) return seg;
  std::optional<std::string> decoded = http::Unescape(seg);
  if (!decoded) return seg;
  scratch = std::move(*decoded);
  return scratch;
}

// Calls `fn` for each "/"-separated segment of `rest`; an empty `rest` is one empty segment.
template <class Fn>
void forEachSegment(std::string_view rest, Fn&& fn) {
  size_t i = 0;
  for (;;) {
    size_t end = rest.find('/', i);
    if (end == std::string_view::npos) end = rest.size();
    if (!fn(rest.substr(i, end - i))) return;
    if (end == rest.size()) return;
    i = end + 1;
  }
}

}  // namespace

ServeMux::ServeMux() : nodes_(1) {}

bool ServeMux::Handle(std::string_view pattern, http::HandlerPtr handler) {
  if (pattern.empty() || pattern.front() != '/') return false;
  std::string_view rest = pattern.substr(1);
  const bool subtree = rest.empty() || rest.back() == '/';
  if (subtree && !rest.empty()) rest.remove_suffix(1);

  uint32_t node = 0;
  if (!rest.empty()) {
    std::string scratch;
    forEachSegment(rest, [&](std::string_view seg) {
      const std::string_view key = decodedSegment(seg, scratch);
      auto it = nodes_[node].children.find(key);
      if (it == nodes_[node].children.end()) {
        const auto next = static_cast<uint32_t>(nodes_.size());
        nodes_[node].children.emplace(std::string(key), next);
        nodes_.emplace_back();
        node = next;
      } else {
        node = it->second;
      }
      return true;
    });
  }
  http::HandlerPtr& slot = subtree ? nodes_[node].subtree : nodes_[node].exact;
  if (slot) return false;
  slot = std::move(handler);
  return true;
}

ServeMux::Match ServeMux::match(std::string_view path) const {
  // The path is clean, so it begins with "/" and only its last segment may be empty.
  Match m;
  const Node* node = &nodes_[0];
  std::string scratch;
  forEachSegment(path.substr(1), [&](std::string_view seg) {
    // A subtree route covers every path with at least one more segment, and a deeper one
    // is more specific than any found so far.
    if (node->subtree) m.handler = node->subtree.get();
    auto it = node->children.find(decodedSegment(seg, scratch));
    if (it == node->children.end()) {
      node = nullptr;
      return false;
    }
    node = &nodes_[it->second];
    return true;
  });
  if (node != nullptr) {
    if (node->exact) {
      m.handler = node->exact.get();
      m.exact = true;
    }
    m.subtree_root = node->subtree != nullptr;
  }
  return m;
}

void ServeMux::ServeHTTP(http::ResponseWriter& w, const http::Request& req) const {
  if (req.request_uri == "*") {
    if (req.ProtoAtLeast(1, 1)) w.Headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }

  std::string escaped_buf;
  std::string_view escaped = req.url.path;
  if (!req.url.raw_path.empty() || !http::EscapesToItself(escaped)) {
    escaped_buf = req.url.EscapedPath();
    escaped = escaped_buf;
  }
  std::string clean_buf;
  std::string_view cleaned = escaped;
  if (!IsCleanPath(escaped)) {
    clean_buf = CleanPath(escaped);
    cleaned = clean_buf;
  }

  const Match m = match(cleaned);
  const std::string_view query = req.url.raw_query;

  if (!cleaned.ends_with('/') && !m.exact && m.subtree_root) {
    std::string target;
    http::AppendEscapedPath(target, CleanPath(req.url.path) + "/");
    if (!query.empty()) target.append("?").append(query);
    RedirectReply(w, req, target);
    return;
  }
  if (cleaned != escaped) {
    std::string target(cleaned);
    if (!query.empty()) target.append("?").append(query);
    RedirectReply(w, req, target);
    return;
  }
  if (m.handler == nullptr) {
    NotFound(w);
    return;
  }
  m.handler->ServeHTTP(w, req);
}

}  // namespace server
