// A location: a URL path bound to a content root. The one type of the configuration that
// the server sees.
#pragma once

#include <string>

namespace config {

// Binds the URL path `Path` to the content root `Root` (a directory or a ZIP archive).
struct Location {
  std::string Path;
  std::string Root;

  bool isValid() const { return !Path.empty() && !Root.empty(); }

  friend bool operator==(const Location&, const Location&) = default;
};

}  // namespace config
