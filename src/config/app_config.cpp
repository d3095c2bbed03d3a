#include "config/app_config.h"

#include "config/files.h"

namespace config {

AppConfig NewAppConfig(const std::string& dir) {
  return newAppConfig(dir, configFiles(configDirs()));
}

AppConfig newAppConfig(const std::string& dir, const std::vector<std::string>& files) {
  if (!dir.empty()) return newConfig("/", dir);
  return loadFromFiles("/", ".", files);
}

AppConfig newConfig(const std::string& path, const std::string& root) {
  return AppConfig{{Location{path, root}}};
}

AppConfig loadFromFiles(const std::string& defaultPath, const std::string& defaultRoot,
                        const std::vector<std::string>& files) {
  AppConfig cfg;
  // Reading the files themselves arrives with the configuration-file reader.
  (void)files;
  if (cfg.Locations.empty()) return newConfig(defaultPath, defaultRoot);
  return cfg;
}

}  // namespace config
