/*
 * Converts URL paths between their percent-encoded and decoded forms, byte by byte and with no
 * view of character encoding. Two tables decide which bytes may stand unescaped: a strict one for
 * output made here, and a wider one for paths received. Url::EscapedPath uses both directions to
 * keep a client's own spelling where it still matches the decoded path.
 */
#include "platform/http/url.h"

#include <algorithm>
#include <array>

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::array<bool, 256> makeTable(std::string_view extra) {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<size_t>(c)] = true;
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  for (char c : extra) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// Bytes that stay as they are when a decoded path is escaped.
constexpr std::array<bool, 256> kPathKeep = makeTable("-._~$&+,/:;=@");
// Bytes a client may leave unescaped in a path it sends.
constexpr std::array<bool, 256> kEncodedPathChar = makeTable("-._~!$&'()*+,/:;=[]@%");

}  // namespace

// Decodes "%41" to 4 * 16 + 1 = 65, "A", and leaves "+" alone. On a cut or non-hex escape it
// returns false, with the bytes decoded so far left in `out`.
bool AppendUnescaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (!AppendUnescaped(out, s)) return std::nullopt;
  return out;
}

void AppendEscapedPath(std::string& out, std::string_view path) {
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (kPathKeep[u]) {
      out.push_back(c);
    } else {
      // A space, 0x20, becomes "%20". A "%" is escaped too, to "%25", since the input counts as
      // already decoded.
      const char escaped[3] = {'%', text::kUpperHexDigits[u >> 4], text::kUpperHexDigits[u & 15]};
      out.append(escaped, 3);
    }
  }
}

bool EscapesToItself(std::string_view path) {
  return std::all_of(path.begin(), path.end(),
                     [](char c) { return kPathKeep[static_cast<unsigned char>(c)]; });
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  AppendEscapedPath(out, path);
  return out;
}

void AppendRelativeRef(std::string& out, std::string_view name) {
  // Without the prefix, a name such as "a:b" would read as a URL with the scheme "a"; escaping
  // does not help, as the table keeps ":".
  if (name.find(':') != std::string_view::npos) out.append("./");
  AppendEscapedPath(out, name);
}

// Checks single bytes only, so "%zz" passes; EscapedPath relies on Unescape to reject that.
bool ValidEncodedPath(std::string_view raw) {
  for (char c : raw) {
    if (!kEncodedPathChar[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// The raw form wins only if it decodes to `path`: "/a%2Fb" stays so for "/a/b", but gives way once
// `path` is changed.
std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    if (auto decoded = Unescape(raw_path); decoded && *decoded == path) {
      return std::string(raw_path);
    }
  }
  // The asterisk target is not a path and keeps its one character.
  if (path == "*") return "*";
  return EscapePath(path);
}

}  // namespace platform::http
