/*
 * Builds error texts by joining context and reason, and keeps the reason as a cause so that Is can
 * still find its code further down the chain. Each text is composed before the cause is moved
 * away, since the move may empty its message.
 */
#include "platform/error.h"

#include <cstring>

#include "platform/text/ascii.h"

namespace platform {

Error Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return Error(std::move(text), std::move(cause));
}

bool Is(const Error& err, std::errc code) {
  const auto want = std::make_error_code(code);
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Equal codes need the same category as well as the same number. ErrnoCode uses the generic
    // category, which is also that of make_error_code here.
    if (e->Code() == want) return true;
  }
  return false;
}

bool IsNotExist(const Error& err) { return Is(err, std::errc::no_such_file_or_directory); }

std::string ReasonText(std::error_code code) {
  std::string text = code.message();
  // libstdc++ and strerror capitalise; the log and client-facing texts use lower case.
  for (char& c : text) {
    c = text::LowerAscii(c);
  }
  return text;
}

std::error_code ErrnoCode(int errnum) { return {errnum, std::generic_category()}; }

Error ErrnoError(int errnum) {
  const auto code = ErrnoCode(errnum);
  return Error(ReasonText(code), code);
}

Error PathError(std::string_view op, std::string_view path, std::error_code code) {
  // The code sits on the inner error, not on the one returned.
  return PathError(op, path, Error(ReasonText(code), code));
}

Error PathError(std::string_view op, std::string_view path, Error reason) {
  std::string text;
  text.reserve(op.size() + path.size() + reason.Message().size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(reason.Message());
  return Error(std::move(text), std::move(reason));
}

}  // namespace platform
