// Locations and where they come from: the -d option, configuration files, or the default.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/text_reader.h"
#include "platform/errors/error.h"

namespace config {

// Binds the URL path `Path` to the content root `Root` (a directory or a ZIP archive).
struct Location {
  std::string Path;
  std::string Root;

  bool isValid() const { return !Path.empty() && !Root.empty(); }

  friend bool operator==(const Location&, const Location&) = default;
};

struct AppConfig {
  // Never empty; of two locations with the same Path the first one counts.
  std::vector<Location> Locations;
};

// Returns the locations: `dir` alone at "/" when it is non-empty, else those of the
// configuration files, else the working directory at "/". Never fails.
AppConfig NewAppConfig(const std::string& dir);

// The precedence rule, given the option text and the configuration files in order.
AppConfig appConfigFromFiles(const std::string& dir, const std::vector<std::string>& files);

// Returns a record holding exactly the location {path, root}.
AppConfig newConfig(const std::string& path, const std::string& root);

// Returns the valid locations of `files` in file order, the sections of one file in the
// order they first occur in it, or {defaultPath, defaultRoot} when they yield none. Logs
// every file it cannot use and goes on with the next.
AppConfig loadFromFiles(const std::string& defaultPath, const std::string& defaultRoot,
                        const std::vector<std::string>& files);

// Opens the file at `path` and returns a reader of its text: UTF-8 decoded from UTF-16
// little-endian after a leading FF FE, the bytes unchanged otherwise. Fails with
// "can't open config file PATH, CAUSE" when the file cannot be opened or is neither a
// regular file nor a directory, and otherwise as the overload below.
platform::Result<TextReader> newReader(const std::string& path);

// Looks at the first three bytes of `raw` and returns a reader of its text from the first
// byte on. Fails with "can't read file mask, CAUSE" when reading fails before three bytes,
// "can't read file mask" when there are fewer, and "unsupported encoding" when they begin
// with a UTF-16 big-endian or a UTF-8 byte-order mark.
platform::Result<TextReader> newReader(std::unique_ptr<ByteSource> raw);

}  // namespace config
