// Opens arbitrary bytes as an archive and reads every entry, once with the lookups worked
// out while the central directory is checked and once without; stops when the two ways
// disagree. Crashes, hangs and runaway allocations show up through the sanitizers and
// libFuzzer's limits.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zip/archive.h"
#include "platform/zip/index.h"

namespace {

// Entries read per input, so that an input of many tiny headers stays quick.
constexpr size_t kMaxEntries = 64;

// Returns what looking `name` up, asking its status and reading it gives.
std::string outcome(const platform::zip::Archive& a, std::string_view name) {
  auto e = a.Lookup(name);
  if (!e) return "lookup: " + e.error().Message();
  std::string out;
  auto dir = e->IsDir();
  out = dir ? (*dir ? "dir; " : "file; ") : "status: " + dir.error().Message() + "; ";
  auto content = e->ReadAll();
  if (!content) return out + "read: " + content.error().Message();
  auto again = e->ReadAll();
  // A second read gives the same content again.
  if (!again || *again != *content) std::abort();
  return out + "content of " + std::to_string(content->size()) + " bytes";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("zip_fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  auto plain = platform::zip::Archive::Open(path);
  if (!plain) return 0;
  auto stored_names = plain->StoredNames();
  if (!stored_names) std::abort();
  std::vector<std::string> names;
  std::string scratch;
  for (const std::string& stored : *stored_names) {
    if (names.size() == kMaxEntries) break;
    names.emplace_back(platform::zip::LookupName(stored, scratch));
  }
  for (const std::string& name : names) {
    // The name below is what a request for a directory looks up next.
    const std::string index = name + "/index.html";
    const std::string_view expected[] = {name, index};
    auto prepared = platform::zip::Archive::Open(path, expected);
    if (!prepared) std::abort();
    if (outcome(*prepared, name) != outcome(*plain, name)) std::abort();
    if (outcome(*prepared, index) != outcome(*plain, index)) std::abort();
  }
  return 0;
}
