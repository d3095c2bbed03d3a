// Makes ZIP archives for the end-to-end tests with real producers (Info-ZIP zip, python3's
// zipfile, bsdtar, 7-Zip) and byte-patches them into broken ones. Every tool run is bounded
// in time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// Holds the end of one tool run: its exit status (128 plus the signal number when a signal
// ended it, -1 when it could not be started or was killed for taking too long) and all it
// wrote to its standard output and error streams.
struct ToolRun {
  int status = -1;
  std::string output;

  bool ok() const { return status == 0; }
};

// Reports whether an executable named `name` lies on PATH.
bool HaveTool(std::string_view name);

// Runs `argv` (argv[0] looked up on PATH) in `cwd` with no input and waits at most
// `timeout`, killing it after that.
ToolRun RunTool(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                Millis timeout = 60s);

// Runs `body` as a python3 program in `cwd` with `args` as its sys.argv[1:]. The program
// starts with kZipPython's helpers already defined.
ToolRun RunZipPython(std::string_view body, const std::filesystem::path& cwd,
                     const std::vector<std::string>& args = {});

// Python helpers put in front of every RunZipPython program:
//   build(entries, stream=False, zip64=False, comment=b'') -> bytearray
//       entries are tuples (name, data[, method[, host, external_attr]]); names are str and
//       stored exactly; method defaults to deflate (stored for names ending in "/");
//       stream=True writes to an unseekable stream, so every entry gets a data descriptor.
//   eocd(b), central(b, name, nth=0), local(b, name), data(b, name): offsets of the end
//       record, of the nth central header with that name, of its local header and data.
//   u16/u32(b, off), put16/put32(b, off, value): little-endian access.
//   save(b, path): writes the bytes.
//   write_tree(src, out, mode): archives the tree at src, directories included, in sorted
//       order; mode is "deflate", "store", "zip64", "stream" or "stream-zip64".
//   describe(path) -> str: the blank-separated sorted set of traits of the archive:
//       "store", "deflate", "methodN", "descriptor", "dirs", "zip64" (any ZIP64 record or
//       extra field), "prefix" (bytes in front of the first local header).
extern const std::string_view kZipPython;

// Runs `program` with RunZipPython in `dir` to write fixture archives there, failing the
// test when it does not succeed.
void MakeArchives(std::string_view program, const std::filesystem::path& dir,
                  const std::vector<std::string>& args = {});

}  // namespace e2e
