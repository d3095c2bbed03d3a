// The text of one configuration file: raw bytes read ahead through a buffer and, for
// UTF-16 files, decoded to UTF-8.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs/unique_fd.h"
#include "platform/ini/ini.h"
#include "platform/text/utf16le.h"

namespace config {

// Supplies raw bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads at most buf.size() bytes into `buf` and returns how many; 0 means the end.
  virtual platform::Result<std::size_t> Read(std::span<char> buf) = 0;
};

// The most bytes read from one configuration file. Real ones are a few KiB; the bound
// keeps a link to an endless file (a device, /proc/self/pagemap) from filling memory.
inline constexpr std::size_t kMaxConfigBytes = 16 << 20;

// Returns a source that reads the open file `fd` and owns it; read errors are path errors
// ("read PATH: reason") naming `path`. Past kMaxConfigBytes it fails with "read PATH: file
// too large".
std::unique_ptr<ByteSource> fileBytes(platform::fs::UniqueFd fd, std::string path);

namespace internal {

// Returns a source of `data`, handing out at most `max_read` bytes per read. `data` must
// outlive the source. Exposed for tests and the fuzzer.
std::unique_ptr<ByteSource> memoryBytes(std::string_view data, std::size_t max_read);

}  // namespace internal

// Reads a text through a buffer of kBufferSize bytes.
class TextReader final : public platform::ini::Source {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit TextReader(std::unique_ptr<ByteSource> raw);

  // Reads until the buffer holds `n` (at most kBufferSize) bytes that have not been handed
  // out, or the bytes end, and returns the buffered bytes without consuming them. Fails
  // with the read error when reading fails first.
  platform::Result<std::string_view> Peek(std::size_t n);

  // Makes the reader decode every byte it has not handed out yet as UTF-16 little-endian.
  void DecodeUtf16le() { utf16_ = true; }

  platform::Result<std::string_view> Next() override;

 private:
  platform::Result<std::string_view> nextRaw();

  std::unique_ptr<ByteSource> raw_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool utf16_ = false;
  bool finished_ = false;
  platform::text::Utf16leDecoder decoder_;
  std::string decoded_;
};

}  // namespace config
