// The steps of NewAppConfig, for the files of this folder and for the tests and the
// fuzzer that reach inside it. Nothing outside config/ includes this.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/text_reader.h"
#include "platform/error.h"

namespace config {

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
