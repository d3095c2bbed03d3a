// Running a response body stream to its end, as the server's sending does, for the test
// writer, the tests of the streams and the fuzzers. Without GoogleTest: a fault of the
// stream comes back as an error for the caller to report its own way.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/http/body_stream.h"

namespace testing_support {

// Appends up to `length` bytes of `fd` from `offset` to `out` and returns how many there
// were: fewer where the file ends first. Room grows by at most 1 MiB a read, so a length
// that a file does not hold costs no more than the file.
inline uint64_t AppendFileSlice(int fd, uint64_t offset, uint64_t length, std::string& out) {
  constexpr uint64_t kStep = 1 << 20;
  const size_t at = out.size();
  uint64_t done = 0;
  while (done < length) {
    const uint64_t want = std::min(kStep, length - done);
    out.resize(at + done + want);
    const ssize_t n = ::pread(fd, out.data() + at + done, want, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  out.resize(at + done);
  return done;
}

// Appends the body of `stream` to `out`, each piece's bytes and then its file slice read
// back. Returns the number of pieces, or fails with the stream's error, on a piece that
// is empty and not the last (the server fails such a body too), and on a file slice that
// the file does not hold.
inline platform::Result<int> DrainBody(platform::http::BodyStream& stream, std::string& out) {
  for (int pieces = 1;; ++pieces) {
    auto piece = stream.Next();
    if (!piece) return platform::Fail(piece.error());
    out.append(piece->bytes);
    if (AppendFileSlice(piece->file, piece->file_offset, piece->file_length, out) !=
        piece->file_length) {
      return platform::Fail(platform::Error("a file slice past the file's end"));
    }
    if (piece->last) return pieces;
    if (piece->bytes.empty() && piece->file_length == 0) {
      return platform::Fail(platform::Error("a stream piece that is empty and not the last"));
    }
  }
}

}  // namespace testing_support
