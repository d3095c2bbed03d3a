// Errors as values: a message, an optional operating-system code and an optional cause.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}
  // Keeps `cause` for inspection; `message` is the whole text of the new error.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& Message() const noexcept { return message_; }
  std::error_code Code() const noexcept { return code_; }
  const Error* Cause() const noexcept { return cause_.get(); }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// An operation that has no value but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Returns "context: cause" with `cause` kept as the cause.
Error Wrap(std::string_view context, Error cause);

// Reports whether `err` or any error in its cause chain carries `code`.
bool Is(const Error& err, std::errc code);

// Reports whether `err` is, or wraps, the error meaning that a file or entry does not exist.
bool IsNotExist(const Error& err);

// Returns the operating system's short, lower-case description of `code`
// ("no such file or directory", "permission denied").
std::string ReasonText(std::error_code code);

// Returns the error "OP PATH: REASON" whose cause carries `code`.
Error PathError(std::string_view op, std::string_view path, std::error_code code);

// Returns the error "OP PATH: REASON" whose cause is `reason`.
Error PathError(std::string_view op, std::string_view path, Error reason);

// Returns the code of errno `errnum`, by default of the current errno: the one place an
// errno value becomes a std::error_code.
std::error_code ErrnoCode(int errnum = errno);

// Returns the error for errno `errnum`, with its short text as message.
Error ErrnoError(int errnum);

}  // namespace platform
