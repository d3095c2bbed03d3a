/*
 * Fills a table from file extensions to content types and looks them up. Lines of the system lists
 * are cut out of a fixed buffer, parsed according to their format and passed to MimeTable::Set,
 * which checks the type and stores it under both the given and the lower-cased spelling. The order
 * of filling decides conflicts: a globs2 line leaves an extension alone that is already there,
 * while a mime.types line replaces it. Lookup prefers the exact spelling and falls back to the
 * lower-cased one.
 */
#include "server/mime_table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/fs/open_file.h"
#include "platform/text/ascii.h"
#include "platform/text/unicode.h"

namespace server::mime {
namespace {

constexpr std::pair<std::string_view, std::string_view> kBuiltins[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

bool isAscii(std::string_view s) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass as
  // ASCII.
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isLinearSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimLinearSpace(std::string_view s) {
  while (!s.empty() && isLinearSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isLinearSpace(s.back())) s.remove_suffix(1);
  return s;
}

size_t skipLinearSpace(std::string_view s, size_t i) {
  while (i < s.size() && isLinearSpace(s[i])) ++i;
  return i;
}

// Token characters: printable ASCII except the blank and the MIME special characters.
bool isTokenChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7F) return false;
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) == std::string_view::npos;
}

// Returns `i` itself when no token starts there, which is how checkMediaType notices an empty name
// or value.
size_t tokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && isTokenChar(s[i])) ++i;
  return i;
}

// Reports whether `s` is "type/subtype" followed by any number of "; name=value"
// parameters, whose values are tokens or quoted strings; sets `has_charset` when one of
// the parameters is named charset.
bool checkMediaType(std::string_view s, bool& has_charset) {
  has_charset = false;
  // For "text/html; charset=utf-8" the type ends at 4 and the subtype at 9; the parameter name
  // spans 11 to 18 and its value 19 to 24, the end of the text, so the next pass returns true.
  size_t i = tokenEnd(s, 0);
  if (i == 0 || i == s.size() || s[i] != '/') return false;
  const size_t subtype_end = tokenEnd(s, i + 1);
  if (subtype_end == i + 1) return false;
  i = subtype_end;
  for (;;) {
    i = skipLinearSpace(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    i = skipLinearSpace(s, i + 1);
    const size_t name_end = tokenEnd(s, i);
    // A ";" must be followed by a parameter, so "text/html;" is refused here. Set relies on this
    // when it appends a parameter of its own.
    if (name_end == i || name_end == s.size() || s[name_end] != '=') return false;
    if (platform::text::EqualFoldAscii(s.substr(i, name_end - i), "charset")) has_charset = true;
    i = name_end + 1;
    if (i < s.size() && s[i] == '"') {
      for (++i;; ++i) {
        if (i == s.size() || s[i] == '\r' || s[i] == '\n') return false;
        if (s[i] == '"') break;
        // A backslash takes the next character with it, so an escaped quote does not close the
        // value.
        if (s[i] == '\\' && ++i == s.size()) return false;
      }
      ++i;
    } else {
      const size_t value_end = tokenEnd(s, i);
      if (value_end == i) return false;
      i = value_end;
    }
  }
}

// Removes the next field, split at runs of Unicode white space, from the front of `s` and
// returns it; empty when no field is left.
std::string_view nextField(std::string_view& s) {
  // From "text/html  html htm" this returns "text/html" and leaves "  html htm"; the blanks left
  // in front are skipped by the next call.
  size_t start = 0;
  while (start < s.size()) {
    const platform::text::Rune r = platform::text::DecodeRune(s.substr(start));
    if (!platform::text::IsUnicodeSpace(r.code_point)) break;
    start += r.size;
  }
  size_t end = start;
  while (end < s.size()) {
    const platform::text::Rune r = platform::text::DecodeRune(s.substr(end));
    if (platform::text::IsUnicodeSpace(r.code_point)) break;
    end += r.size;
  }
  const std::string_view field = s.substr(start, end - start);
  s.remove_prefix(end);
  return field;
}

void addGlobs2Line(std::string_view line, MimeTable& table) {
  // In "50:text/x-c:*.c:cs" the colons at 2 and 11 enclose the type, and the glob "*.c" gives the
  // extension ".c". The third colon and what follows it are optional. The weight is not compared;
  // it only serves to spot comment lines.
  const size_t c1 = line.find(':');
  if (c1 == std::string_view::npos) return;
  const size_t c2 = line.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return;
  const std::string_view weight = line.substr(0, c1);
  if (weight.empty() || weight.front() == '#') return;
  const std::string_view type = line.substr(c1 + 1, c2 - c1 - 1);
  const size_t c3 = line.find(':', c2 + 1);
  const std::string_view glob =
      line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1);
  // Only a plain "*.ext" can become a table key, so bare names, "*." and globs with further
  // wildcards are dropped.
  if (glob.size() < 3 || !glob.starts_with("*.")) return;
  const std::string_view ext = glob.substr(1);
  if (ext.find_first_of("?*[") != std::string_view::npos) return;
  if (table.HasExact(ext)) return;
  table.Set(ext, type);
}

void addMimeTypesLine(std::string_view line, MimeTable& table) {
  const std::string_view type = nextField(line);
  if (type.empty() || type.front() == '#') return;
  std::string ext;
  for (std::string_view field = nextField(line); !field.empty() && field.front() != '#';
       field = nextField(line)) {
    ext.assign(".").append(field);
    // Every extension of the line shares the type, so one rejection rejects the line.
    if (!table.Set(ext, type)) return;
  }
}

void addLine(ListFormat format, std::string_view line, MimeTable& table) {
  // With CRLF line ends, the "\r" would otherwise become part of a glob that ends the line, and
  // the extension would never match.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (format == ListFormat::kGlobs2) {
    addGlobs2Line(line, table);
  } else {
    addMimeTypesLine(line, table);
  }
}

}  // namespace

bool MimeTable::Set(std::string_view ext, std::string_view type) {
  type = trimLinearSpace(type);
  bool has_charset = false;
  if (!checkMediaType(type, has_charset)) return false;
  std::string value(type);
  // "text/plain" is stored as "text/plain; charset=utf-8", while a type that names a charset keeps
  // it.
  if (!has_charset && type.starts_with("text/")) value.append("; charset=utf-8");
  std::string lower = platform::text::ToLower(ext);
  // Lookup turns away longer ASCII extensions unsearched, so this must cover each key put into
  // lower_.
  longest_lower_ = std::max(longest_lower_, lower.size());
  exact_.insert_or_assign(std::string(ext), value);
  // Spellings that differ only in case share this entry and the last one set wins, while exact_
  // keeps them apart.
  lower_.insert_or_assign(std::move(lower), std::move(value));
  return true;
}

bool MimeTable::HasExact(std::string_view ext) const { return exact_.find(ext) != exact_.end(); }

std::string_view MimeTable::Lookup(std::string_view ext) const {
  if (ext.empty()) return {};
  if (const auto it = exact_.find(ext); it != exact_.end()) return it->second;
  // Lower-casing beyond ASCII can change the length in bytes, so neither the length test nor the
  // same-sized buffer below would hold for such an extension.
  if (!isAscii(ext)) {
    const auto it = lower_.find(platform::text::ToLower(ext));
    return it == lower_.end() ? std::string_view() : std::string_view(it->second);
  }
  // ASCII lower-casing keeps the length, so a longer extension cannot have an entry.
  if (ext.size() > longest_lower_) return {};
  char stack_buf[64];
  std::unique_ptr<char[]> heap_buf;
  char* buf = stack_buf;
  // Up to 64 bytes are lowered on the stack, so usual extensions need no allocation. The buffer
  // serves only as the search key; the result views the table's own string.
  if (ext.size() > sizeof stack_buf) {
    heap_buf = std::make_unique<char[]>(ext.size());
    buf = heap_buf.get();
  }
  std::ranges::transform(ext, buf, platform::text::LowerAscii);
  const auto it = lower_.find(std::string_view(buf, ext.size()));
  return it == lower_.end() ? std::string_view() : std::string_view(it->second);
}

void AddBuiltins(MimeTable& table) {
  // This has to run before AddSystemLists, since Set replaces what is there and would undo the
  // entries of a mime.types list.
  for (const auto& [ext, type] : kBuiltins) table.Set(ext, type);
}

void internal::ParseList(ListFormat format, std::string_view text, MimeTable& table) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    // Without a newline `eol` is npos and substr takes the whole rest, so an unterminated last
    // line still counts.
    addLine(format, text.substr(0, eol), table);
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
}

bool ReadList(ListFormat format, const char* path, MimeTable& table) {
  const platform::Result<platform::OpenedFile> file = platform::OpenFile(path);
  // False means only that the list could not be opened. A read error later on still returns true,
  // with the entries so far kept.
  if (!file) return false;
  const platform::UniqueFd& fd = file->fd;
  // Lines are handled as they complete, so memory stays at one buffer whatever the file's
  // size. A line that does not fit the buffer (longer than kMaxLineBytes) ends the reading
  // of this list; the entries read before it are kept.
  constexpr size_t kBufSize = kMaxLineBytes + 1;
  const auto buf = std::make_unique<char[]>(kBufSize);
  size_t filled = 0;
  for (;;) {
    // The requested count is never zero, because a pass that leaves the buffer full returns below;
    // a result of 0 therefore means the end of the file.
    const ssize_t n = ::read(fd.Get(), buf.get() + filled, kBufSize - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) {
      if (filled > 0) addLine(format, std::string_view(buf.get(), filled), table);
      return true;
    }
    // The bytes kept from earlier reads hold no newline, so only the new ones are searched. With
    // "ab" kept and "c\nd" read, the search starts at 2, finds the newline at 3, handles "abc" and
    // moves "d" to the front.
    const size_t scanned = filled;
    filled += static_cast<size_t>(n);
    size_t start = 0;
    for (size_t pos = scanned; pos < filled;) {
      const void* nl = std::memchr(buf.get() + pos, '\n', filled - pos);
      if (nl == nullptr) break;
      const size_t eol = static_cast<size_t>(static_cast<const char*>(nl) - buf.get());
      addLine(format, std::string_view(buf.get() + start, eol - start), table);
      start = pos = eol + 1;
    }
    if (start == 0 && filled == kBufSize) return true;
    std::memmove(buf.get(), buf.get() + start, filled - start);
    filled -= start;
  }
}

void AddSystemLists(MimeTable& table, std::span<const char* const> globs2_paths,
                    std::span<const char* const> mime_types_paths) {
  for (const char* path : globs2_paths) {
    // The first globs2 list that opens settles the matter, even if it adds nothing; the mime.types
    // lists are a fallback, and there later files override earlier ones.
    if (ReadList(ListFormat::kGlobs2, path, table)) return;
  }
  for (const char* path : mime_types_paths) ReadList(ListFormat::kMimeTypes, path, table);
}

}  // namespace server::mime
