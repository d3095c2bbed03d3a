// Lexical cleaning of URL paths.
#pragma once

#include <string>
#include <string_view>

namespace server {

// Returns the canonical form of the URL path `p`: "/" for an empty path, a leading "/"
// added, runs of "/" collapsed, "." elements dropped, each ".." dropped together with the
// element before it (or alone, right after the root), and a trailing "/" of `p` kept
// unless the result is "/". URL paths keep that trailing "/", unlike file-system paths
// (config's cleanFilePath) and archive names (zip::LookupName): it tells a directory's
// URL from a file's, for the routes and the redirects.
std::string CleanPath(std::string_view p);

// Reports whether CleanPath(p) == p, without building the cleaned path.
bool IsCleanPath(std::string_view p);

}  // namespace server
