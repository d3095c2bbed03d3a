// A response body produced while it is sent, for bodies that are neither held in memory
// nor one slice of a file.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

class BodyStream {
 public:
  // The next stretch of the body: `bytes`, then `file_length` bytes of `file` from
  // `file_offset`. `last` alone ends the body. A piece with neither bytes nor a file
  // stretch that is not the last is a fault of the stream and fails the body, so that a
  // stream that makes no progress cannot hold its connection.
  struct Piece {
    std::string_view bytes;  // valid until the next call of Next
    int file = -1;
    uint64_t file_offset = 0;
    uint64_t file_length = 0;
    bool last = false;  // nothing follows this piece
  };

  virtual ~BodyStream() = default;

  // Produces the next piece. An error ends the body early.
  virtual Result<Piece> Next() = 0;
};

}  // namespace platform::http
