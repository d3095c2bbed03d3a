/*
 * Builds an error afresh on each call and returns it by value, so a caller may move from it
 * freely. Conditions that the system also names pass a std::errc code along with the text. Faults
 * in the archive's bytes pass the text alone.
 */
#include "platform/zip/errors.h"

#include <charconv>
#include <system_error>

#include "platform/text/decimal.h"

namespace platform::zip {

Error ErrFormat() { return Error("zip: not a valid zip file"); }

Error ErrCommentLength() { return Error("zip: invalid comment length"); }

Error ErrAlgorithm() { return Error("zip: unsupported compression algorithm"); }

Error ErrChecksum() { return Error("zip: checksum error"); }

Error ErrUnexpectedEof() { return Error("unexpected EOF"); }

Error ErrEof() { return Error("EOF"); }

// An offset of 42 gives "flate: corrupt input before offset 42".
Error ErrCorruptInput(uint64_t offset) {
  std::string text = "flate: corrupt input before offset ";
  platform::text::AppendDecimal(text, offset);
  return Error(std::move(text));
}

Error ErrNotExist() {
  return Error("file does not exist", std::make_error_code(std::errc::no_such_file_or_directory));
}

Error ErrInvalid() {
  return Error("invalid argument", std::make_error_code(std::errc::invalid_argument));
}

Error ErrIsDir() {
  return Error("is a directory", std::make_error_code(std::errc::is_a_directory));
}

Error ErrCanceled() {
  return Error("operation canceled", std::make_error_code(std::errc::operation_canceled));
}

}  // namespace platform::zip
