#include "config/files.h"

#include <cstdlib>

namespace config {

std::vector<std::string> configDirs() {
  std::string home;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    home = xdg;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = std::string(h) + "/.config";
  }
  std::vector<std::string> dirs;
  if (!home.empty()) dirs.push_back(home + "/tarvo/Vondralith");
  dirs.emplace_back("/etc/tarvo/Vondralith");
  return dirs;
}

std::vector<std::string> configFiles(const std::vector<std::string>& /*dirs*/) {
  // Discovery arrives with the configuration-file reader; until then no file is found.
  return {};
}

}  // namespace config
