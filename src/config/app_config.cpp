#include "config/app_config.h"

#include <sys/stat.h>

#include <optional>

#include "config/app_config_steps.h"
#include "config/files.h"
#include "platform/fs/open_file.h"
#include "platform/ini/ini.h"
#include "platform/logging/log.h"
#include "platform/text/quote.h"

namespace config {
namespace {

using platform::Error;
using platform::Fail;

Error cantOpen(const std::string& path, Error cause) {
  std::string msg = "can't open config file ";
  msg.append(platform::text::Quote(path)).append(", ").append(cause.Message());
  return Error(std::move(msg), std::move(cause));
}

// Returns the document of the file at `path`, or nothing after logging why the file
// cannot be used. The file is closed on return.
std::optional<platform::ini::Document> readConfigFile(const std::string& path) {
  platform::Result<TextReader> reader = newReader(path);
  if (!reader) {
    platform::logging::Print("Can't create reader for config file " + platform::text::Quote(path) +
                             ", " + reader.error().Message() + "\n");
    return std::nullopt;
  }
  platform::Result<platform::ini::Document> doc = platform::ini::Parse(*reader);
  if (!doc) {
    platform::logging::Print("Can't read config file " + platform::text::Quote(path) + "\n");
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace

AppConfig NewAppConfig(const std::string& dir) {
  return appConfigFromFiles(dir, configFiles(configDirs()));
}

AppConfig appConfigFromFiles(const std::string& dir, const std::vector<std::string>& files) {
  if (!dir.empty()) return newConfig("/", dir);
  return loadFromFiles("/", ".", files);
}

AppConfig newConfig(const std::string& path, const std::string& root) {
  return AppConfig{{Location{path, root}}};
}

platform::Result<TextReader> newReader(const std::string& path) {
  // Special files are never listed as configuration files, but a link with a configuration
  // file's name may lead to one, and reading a device may never end: such targets are
  // refused. Directories are let through: their first read fails, which reports them best.
  platform::Result<platform::fs::OpenedFile> f =
      platform::fs::OpenFile(path, platform::fs::FileKinds::kRegularOrDirectory);
  if (!f) return Fail(cantOpen(path, std::move(f.error())));
  if (S_ISREG(f->info.st_mode) && static_cast<std::size_t>(f->info.st_size) > kMaxConfigBytes) {
    return Fail(Error("file too large"));
  }
  return newReader(fileBytes(std::move(f->fd), path));
}

platform::Result<TextReader> newReader(std::unique_ptr<ByteSource> raw) {
  TextReader reader(std::move(raw));
  const auto mask = reader.Peek(3);
  if (!mask) {
    std::string msg = "can't read file mask, ";
    msg.append(mask.error().Message());
    return Fail(Error(std::move(msg), mask.error()));
  }
  const std::string_view m = *mask;
  if (m.size() < 3) return Fail(Error("can't read file mask"));
  if (m.starts_with("\xFE\xFF") || m.starts_with("\xEF\xBB\xBF")) {
    return Fail(Error("unsupported encoding"));
  }
  if (m.starts_with("\xFF\xFE")) reader.DecodeUtf16le();
  return reader;
}

AppConfig loadFromFiles(const std::string& defaultPath, const std::string& defaultRoot,
                        const std::vector<std::string>& files) {
  AppConfig cfg;
  for (const std::string& path : files) {
    const std::optional<platform::ini::Document> doc = readConfigFile(path);
    if (!doc) continue;
    for (const platform::ini::Section& section : doc->Sections()) {
      const std::string* p = section.Get("path");
      const std::string* r = section.Get("root");
      if (p == nullptr || r == nullptr) continue;
      Location loc{*p, *r};
      if (loc.isValid()) cfg.Locations.push_back(std::move(loc));
    }
  }
  if (cfg.Locations.empty()) return newConfig(defaultPath, defaultRoot);
  return cfg;
}

}  // namespace config
