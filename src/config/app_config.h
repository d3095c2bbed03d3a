// Locations and where they come from: the -d option, configuration files, or the default.
#pragma once

#include <string>
#include <vector>

#include "config/location.h"

namespace config {

struct AppConfig {
  // Never empty; of two locations with the same Path the first one counts.
  std::vector<Location> Locations;
};

// Returns the locations: `dir` alone at "/" when it is non-empty, else those of the
// configuration files, else the working directory at "/". Never fails.
AppConfig NewAppConfig(const std::string& dir);

}  // namespace config
