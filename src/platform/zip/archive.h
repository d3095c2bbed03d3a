// An open archive: the lookups of its entries, which the archive handler relies on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/zip/entry.h"
#include "platform/zip/name_walk.h"
#include "platform/zip/pooled_buffer.h"
#include "platform/zip/source.h"

namespace platform::zip {

// An archive opened for one request. Opening reads and checks the whole central directory;
// lookups then answer from what the open worked out or, for other names, from another
// pass over the directory. Not for use by several threads at once.
class Archive {
 public:
  // Opens the archive at `path`. Fails with the path error "open" or "read" and the
  // system's reason, "zip: not a valid zip file", "zip: invalid comment length" or
  // "unexpected EOF". The lookups of up to two `expected` names are worked out in the same
  // pass over the central directory, which saves another pass for each of them; a second
  // name below a first that turns out to be a file is left to a pass of its own.
  static Result<Archive> Open(std::string_view path,
                              std::span<const std::string_view> expected = {});

  // Finds the entry whose lookup name is `name`; "." is the archive's root. Fails with the
  // path error "open NAME: invalid argument" for a name that is not a valid lookup name,
  // "open NAME: file does not exist" (recognised by IsNotExist) when there is no such
  // entry, and, while opening a file, with "zip: not a valid zip file", "EOF",
  // "unexpected EOF" or "zip: unsupported compression algorithm" from its local header.
  Result<Entry> Lookup(std::string_view name) const;

  // Lets go of the buffer that lookups read the central directory into; a later lookup
  // reads it again. For an archive whose entries wait to be read elsewhere.
  void ReleaseLookupBuffer() {
    buf_.GiveBack();
    held_ = 0;
  }

  // Returns the number of central-directory headers.
  size_t Count() const { return count_; }

  // Returns every stored name, in the order of the central directory.
  Result<std::vector<std::string>> StoredNames() const;

 private:
  Archive(Source src, PooledBuffer buf) : src_(std::move(src)), buf_(std::move(buf)) {}
  // Returns the name that the open looked up already as `name`, if any.
  const SoughtName* known(std::string_view name) const;
  // Looks up `x` in a pass over the central directory of its own.
  Status walkFor(SoughtName& x) const;

  Source src_;
  mutable PooledBuffer buf_;  // the walks over the central directory read into it
  uint64_t cd_start_ = 0;
  size_t count_ = 0;
  uint64_t base_ = 0;
  // The file bytes that buf_ holds after the open: for a small archive, its end with the
  // whole central directory, and often the entries before it too.
  mutable uint64_t held_offset_ = 0;    // the file offset of buf_[0]
  mutable size_t held_from_ = 0;        // where the bytes read begin in buf_
  mutable size_t held_ = 0;             // and where they end
  std::array<SoughtName, 2> expected_;  // the names the open looked up
  size_t expected_count_ = 0;
};

}  // namespace platform::zip
