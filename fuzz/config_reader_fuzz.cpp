// Feeds arbitrary bytes to the configuration file reader and the INI parse, as one read and
// again in small reads, and stops on any difference between the two or on a malformed
// document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/app_config_steps.h"
#include "platform/ini/ini.h"
#include "platform/text/unicode.h"

namespace {

struct Outcome {
  std::string error;
  platform::ini::Document doc;
};

Outcome readConfig(std::string_view bytes, std::size_t step) {
  auto reader = config::newReader(config::internal::memoryBytes(bytes, step));
  if (!reader) return {"reader: " + reader.error().Message(), {}};
  auto doc = platform::ini::Parse(*reader);
  if (!doc) return {"parse: " + doc.error().Message(), {}};
  return {"", std::move(*doc)};
}

bool trimmed(std::string_view s) { return platform::text::TrimSpace(s) == s; }

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Outcome whole = readConfig(bytes, size + 1);
  const Outcome pieces = readConfig(bytes, 1 + size % 7);
  check(whole.error == pieces.error);
  check(whole.doc == pieces.doc);
  for (const auto& section : whole.doc.Sections()) {
    check(trimmed(section.Name()));
    check(whole.doc.Find(section.Name()) == &section);
    for (const auto& [key, value] : section.Keys()) {
      check(!key.empty() && trimmed(key) && trimmed(value));
      check(key.find('=') == std::string::npos);
    }
  }
  return 0;
}
