// URL paths: percent-decoding and the standard escaping of a decoded path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// Decodes the percent-escapes of `s`; fails on a "%" not followed by two hexadecimal digits.
std::optional<std::string> Unescape(std::string_view s);

// Appends `s` with its percent-escapes decoded to `out`; returns false, with `out` in an
// unspecified state, on a "%" not followed by two hexadecimal digits.
bool AppendUnescaped(std::string& out, std::string_view s);

// Appends `path` escaped as a URL path: ASCII letters, digits, "-._~$&+,/:;=@" stay,
// every other byte becomes "%" and two upper-case hexadecimal digits.
void AppendEscapedPath(std::string& out, std::string_view path);
std::string EscapePath(std::string_view path);

// Reports whether EscapePath(path) == path: no byte of `path` needs an escape.
bool EscapesToItself(std::string_view path);

// Appends the file name `name` as a relative reference to it: escaped as a URL path, with
// "./" in front when a ":" would otherwise make the name read as a URL scheme ("x:y").
void AppendRelativeRef(std::string& out, std::string_view name);

// Reports whether `raw` holds only percent-escapes, ASCII letters, digits and the
// characters "-._~!$&'()*+,/:;=[]@", the forms a client may use in an escaped path.
bool ValidEncodedPath(std::string_view raw);

// The URL of a request. The strings are views into storage owned by the connection for
// the duration of the handler call.
struct Url {
  std::string_view path;  // decoded
  // The escaped form as sent, only when it differs from EscapePath(path).
  std::string_view raw_path;
  std::string_view raw_query;  // without the "?"

  // Returns the escaped form of the path: raw_path when it is a valid encoding of path,
  // else EscapePath(path).
  std::string EscapedPath() const;
};

}  // namespace platform::http
