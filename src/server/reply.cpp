#include "server/reply.h"

namespace server {

void WriteError(platform::http::ResponseWriter& w, std::string_view message, int status) {
  platform::http::Header& h = w.Headers();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // Two writes rather than a concatenation: the writer buffers small bodies anyway.
  (void)w.Write(message);
  (void)w.Write("\n");
}

void NotFound(platform::http::ResponseWriter& w) { WriteError(w, "404 page not found", 404); }

void Busy(platform::http::ResponseWriter& w) {
  // Room comes back as soon as the responses that hold it have gone out, which takes
  // seconds unless their clients stop reading.
  w.Headers().Set("Retry-After", "5");
  WriteError(w, "server busy: try again later", 503);
}

void RedirectReply(platform::http::ResponseWriter& w, const platform::http::Request& req,
                   std::string_view target) {
  platform::http::Header& h = w.Headers();
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", target);
  const bool get = req.method == "GET";
  if (!had_type && (get || req.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (!had_type && get) {
    std::string body;
    body.reserve(target.size() + 40);
    body.append("<a href=\"");
    AppendHtmlEscaped(body, target);
    body.append("\">Moved Permanently</a>.\n\n");
    (void)w.Write(body);
  }
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace server
