// An entry of an open archive: a file, a directory, or the archive's root, and the reads
// of its content.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "platform/error.h"
#include "platform/zip/entry_data.h"
#include "platform/zip/entry_reader.h"
#include "platform/zip/local_header.h"
#include "platform/zip/source.h"

namespace platform::zip {

class Archive;

// An entry found by Archive::Lookup: a file, a directory, or the archive's root. It reads
// through its archive, which must stay open, and in place, while the entry is in use.
class Entry {
 public:
  // Reports whether the entry is a directory. A directory whose lookup name is shared by
  // another stored entry fails with "NAME: duplicate entries in zip file".
  Result<bool> IsDir() const;

  // Returns the entry's whole content, checked against its size and CRC-32 while it is
  // read (see ReadEntry). A directory fails with "read NAME: is a directory". Once a read
  // has failed, every further read fails the same way. Memory grows with the bytes the
  // data can really yield, never with a size the archive merely declares.
  Result<std::string> ReadAll();

  // Reads the entry's whole content like ReadAll, handing it to `sink` in pieces instead of
  // holding it: nothing handed over may be used unless this succeeds. Stops with
  // ErrCanceled once `stop` is requested.
  Status Stream(const ContentSink& sink, std::stop_token stop = {});

  // Reads the entry's whole content like Stream into `out`, which must be DeclaredSize()
  // bytes long: what the content must come to if it is whole.
  Status ReadInto(std::span<char> out, std::stop_token stop = {});

  // Returns the uncompressed size that the archive declares for a file entry, 0 for a
  // directory. The content may turn out otherwise, which reading reports.
  uint64_t DeclaredSize() const { return kind_ == Kind::kFile ? data_.uncompressed_size : 0; }

  // Returns the size of the entry's data that the archive declares (compressed, for a
  // deflated entry), 0 for a directory. The reader reads no further than the data's real
  // end, but a caller may want to know what a read could cost before it starts one.
  uint64_t DeclaredDataSize() const { return kind_ == Kind::kFile ? data_.compressed_size : 0; }

  // Returns the size of the data that reading the entry would take in at most: what the
  // archive declares, bounded by what the file holds. 0 for a directory.
  uint64_t DataToRead() const {
    return kind_ == Kind::kFile ? src_->Available(data_.data_offset, data_.compressed_size) : 0;
  }

  // Returns how much work reading the entry can take, in bytes: the data it must read or
  // the content that data can yield, whichever is more, whatever content size the archive
  // declares. 0 for a directory.
  uint64_t ReadWork() const;

  // Returns where the data of a file entry lies and what it must turn out to be.
  const EntryData& Data() const { return data_; }

  // Returns the archive file that the entry reads from.
  const Source& File() const { return *src_; }

  // Lets go of the file's bytes read with the entry's local header, which only save a
  // read: an entry that waits to be read elsewhere should not hold them meanwhile.
  void ReleaseWindow() { window_.reset(); }

  // Returns the lookup name the entry was found under.
  const std::string& Name() const { return name_; }

 private:
  friend class Archive;
  enum class Kind { kFile, kDirectory };

  // Fails as a read must when the entry is a directory or an earlier read failed.
  Status readable();
  // Reads the content into `out` (see ReadEntry), keeping a failure for later reads.
  Status read(const ContentOutput& out, std::stop_token stop);

  const Source* src_ = nullptr;
  Kind kind_ = Kind::kDirectory;
  bool duplicate_ = false;   // for a directory: another stored entry has its name
  bool marked_dir_ = false;  // for a file: its attributes say directory
  EntryData data_;
  std::optional<LocalWindow> window_;
  std::string name_;
  std::optional<Error> failed_;
};

}  // namespace platform::zip
