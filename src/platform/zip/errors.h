// The errors of the archive reader. Their texts reach clients unchanged.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace platform::zip {

// Returns "zip: not a valid zip file": the bytes are not laid out as an archive.
Error ErrFormat();

// Returns "zip: invalid comment length": the end record's comment runs past the file.
Error ErrCommentLength();

// Returns "zip: unsupported compression algorithm": a method other than stored or deflate.
Error ErrAlgorithm();

// Returns "zip: checksum error": the content does not match its CRC-32.
Error ErrChecksum();

// Returns "unexpected EOF": data ended inside a record or before the content was complete.
Error ErrUnexpectedEof();

// Returns "EOF": a record lies wholly beyond the end of the file.
Error ErrEof();

// Returns "flate: corrupt input before offset N" for a damaged deflate stream; `offset`
// counts the compressed bytes taken in before the damage showed.
Error ErrCorruptInput(uint64_t offset);

// Returns "file does not exist", carrying ENOENT so that IsNotExist recognises it.
Error ErrNotExist();

// Returns "invalid argument", carrying EINVAL.
Error ErrInvalid();

// Returns "is a directory", carrying EISDIR.
Error ErrIsDir();

// Returns "operation canceled", carrying ECANCELED: the reader stopped because it was asked
// to, not for anything in the archive.
Error ErrCanceled();

}  // namespace platform::zip
