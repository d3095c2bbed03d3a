// Configuration directories and the configuration files found under them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace config {

// The vendor folder that both configuration directories share.
inline constexpr std::string_view kVendor = "tarvo";

// Returns the per-user and the system configuration directory, in that order.
std::vector<std::string> configDirs();

// Returns the configuration files found under `dirs`, the files of each directory after
// those of the one before it. Directories that cannot be listed add nothing.
std::vector<std::string> configFiles(const std::vector<std::string>& dirs);

// Returns every configuration file under `dir`, its subdirectories included, depth first
// with the entries of each directory in byte order of their names. Links are never
// followed. Fails when `dir` itself cannot be listed; a subdirectory that cannot be listed
// adds nothing.
platform::Result<std::vector<std::string>> findConfigFiles(const std::string& dir);

// Returns `elems` joined with "/", empty ones left out, and cleaned lexically.
std::string joinPath(std::initializer_list<std::string_view> elems);

// Returns the shortest lexical equivalent of `path`: one slash between elements, no "."
// elements, no element followed by "..", no ".." right after the root, no trailing slash.
// An empty result is ".". File-system paths follow their own rules, unlike the URL paths
// of server::CleanPath: a relative path stays relative and a trailing slash goes, so that
// two spellings of one directory compare equal.
std::string cleanFilePath(std::string_view path);

}  // namespace config
