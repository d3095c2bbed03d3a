// An open archive and its entries: the operations the archive handler relies on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/zip/central_directory.h"
#include "platform/zip/entry_data.h"
#include "platform/zip/entry_reader.h"
#include "platform/zip/index.h"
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
  // The file from the local header on, as far as it was read with the header: for a small
  // entry, its data and data descriptor too.
  std::optional<PooledBuffer> window_;
  uint64_t window_offset_ = 0;
  bool window_to_eof_ = false;
  std::string name_;
  std::optional<Error> failed_;
};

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
  // A name looked up during the open, and the header it found, if any.
  struct Expected {
    NamePattern name;
    Finding finding;
    std::string header;
  };

  Archive(Source src, PooledBuffer buf) : src_(std::move(src)), buf_(std::move(buf)) {}
  // Walks at most `limit` headers, noting for each of the (up to two) names `xs` how the
  // headers stand to it, and sets `count` to the number walked. Unless `whole`, it stops
  // once no later header can change an answer. Returns kOk when it stopped before the
  // directory's end, else how the walk ended. Sets `dropped` when the second name was left
  // to a pass of its own.
  static HeaderScan walkNames(HeaderWalk& walk, std::span<Expected> xs, size_t limit, bool whole,
                              size_t& count, bool& dropped);
  static void note(Expected& x, Relation rel, const unsigned char* p, uint64_t offset,
                   bool stored_dir);

  Source src_;
  mutable PooledBuffer buf_;  // the walks over the central directory read into it
  uint64_t cd_start_ = 0;
  size_t count_ = 0;
  uint64_t base_ = 0;
  // The file bytes that buf_ holds after the open: for a small archive, its end with the
  // whole central directory, and often the entries before it too.
  mutable uint64_t held_offset_ = 0;  // the file offset of buf_[0]
  mutable size_t held_from_ = 0;      // where the bytes read begin in buf_
  mutable size_t held_ = 0;           // and where they end
  std::array<Expected, 2> expected_;
  size_t expected_count_ = 0;
};

}  // namespace platform::zip
