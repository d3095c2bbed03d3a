// Locations and where they come from: the -d option, configuration files, or the default.
#pragma once

#include <string>
#include <vector>

namespace config {

// Binds the URL path `Path` to the content root `Root` (a directory or a ZIP archive).
struct Location {
  std::string Path;
  std::string Root;

  bool isValid() const { return !Path.empty() && !Root.empty(); }
};

struct AppConfig {
  // Never empty; of two locations with the same Path the first one counts.
  std::vector<Location> Locations;
};

// Returns the locations: `dir` alone at "/" when it is non-empty, else those of the
// configuration files, else the working directory at "/". Never fails.
AppConfig NewAppConfig(const std::string& dir);

// The precedence rule, given the option text and the configuration files in order.
AppConfig newAppConfig(const std::string& dir, const std::vector<std::string>& files);

// Returns a record holding exactly the location {path, root}.
AppConfig newConfig(const std::string& path, const std::string& root);

// Returns the valid locations of `files` in file order, or {defaultPath, defaultRoot}
// when they yield none.
AppConfig loadFromFiles(const std::string& defaultPath, const std::string& defaultRoot,
                        const std::vector<std::string>& files);

}  // namespace config
