// Configuration directories and the configuration files found under them.
#pragma once

#include <string>
#include <vector>

namespace config {

// Returns the per-user and the system configuration directory, in that order.
std::vector<std::string> configDirs();

// Returns the configuration files found under `dirs`, in reading order.
std::vector<std::string> configFiles(const std::vector<std::string>& dirs);

}  // namespace config
