// Replies shared by every handler of the route table: the plain-text error reply, the
// not-found reply, the canonical-path redirect, and the HTML escape of generated pages.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace server {

// Answers with `status` and the body `message` followed by a line feed, as plain text.
// Removes "Content-Length", replaces "Content-Type" and "X-Content-Type-Options", and keeps
// every other header already on the response.
void WriteError(platform::http::ResponseWriter& w, std::string_view message, int status);

// Answers with status 404 and "404 page not found".
void NotFound(platform::http::ResponseWriter& w);

// Answers with status 503, "Retry-After: 5" and "server busy: try again later": the work
// had no place (the pool's queue was full, or the bodies made as they are sent hold all
// the memory they may), or its client went away before or while it was being made.
// The reason stays out of the reply, since it may name the server's own paths.
void Busy(platform::http::ResponseWriter& w);

// Answers with a 301 to `target`. A response that already carries a "Content-Type" gets
// neither a type nor a body; otherwise GET and HEAD get an HTML type and GET a short
// HTML page linking to `target`.
void RedirectReply(platform::http::ResponseWriter& w, const platform::http::Request& req,
                   std::string_view target);

// Appends `text` to `out` with "&", "<", ">", '"' and "'" replaced by HTML references.
void AppendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace server
