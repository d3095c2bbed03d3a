#include "server/mime_table.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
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
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0x21; c < 0x7F; ++c) t[c] = true;
  for (const char c : std::string_view(R"(()<>@,;:\"/[]?=)"))
    t[static_cast<unsigned char>(c)] = false;
  return t;
}();

bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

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

// Returns the size of the code point at the front of non-empty `s` and whether it is white
// space. Type lists are ASCII but for the odd byte, which the fast path leaves to the decoder.
std::pair<size_t, bool> spaceAt(std::string_view s) {
  const auto b = static_cast<unsigned char>(s.front());
  if (b < 0x80) return {1, platform::text::IsUnicodeSpace(b)};
  const platform::text::Rune r = platform::text::DecodeRune(s);
  return {r.size, platform::text::IsUnicodeSpace(r.code_point)};
}

// Removes the next field, split at runs of Unicode white space, from the front of `s` and
// returns it; empty when no field is left.
std::string_view nextField(std::string_view& s) {
  size_t start = 0;
  while (start < s.size()) {
    const auto [size, space] = spaceAt(s.substr(start));
    if (!space) break;
    start += size;
  }
  size_t end = start;
  while (end < s.size()) {
    const auto [size, space] = spaceAt(s.substr(end));
    if (space) break;
    end += size;
  }
  const std::string_view field = s.substr(start, end - start);
  s.remove_prefix(end);
  return field;
}

// FNV-1a with its high half folded into the low bits that pick a slot.
uint64_t hashOf(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h ^ (h >> 32);
}

void addGlobs2Line(std::string_view line, MimeTable& table) {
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
  if (glob.size() < 3 || !glob.starts_with("*.")) return;
  const std::string_view ext = glob.substr(1);
  if (std::ranges::any_of(ext, [](char c) { return c == '?' || c == '*' || c == '['; })) return;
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
  if (inText(ext) || inText(type)) return Set(std::string(ext), std::string(type));
  type = trimLinearSpace(type);
  bool has_charset = false;
  if (!checkMediaType(type, has_charset)) return false;
  constexpr std::string_view kCharset = "; charset=utf-8";
  const bool add_charset = !has_charset && type.starts_with("text/");
  const bool ascii = isAscii(ext);
  const std::string lowered = ascii ? std::string() : platform::text::ToLower(ext);
  const size_t most =
      type.size() + kCharset.size() + ext.size() + std::max(ext.size(), lowered.size());
  if (most > std::numeric_limits<uint32_t>::max() - text_.size()) return false;

  const size_t value_start = text_.size();
  text_.append(type);
  if (add_charset) text_.append(kCharset);
  Span value = {static_cast<uint32_t>(value_start),
                static_cast<uint32_t>(text_.size() - value_start)};
  if (text(last_value_) == text(value)) {
    text_.resize(value_start);
    value = last_value_;
  }
  last_value_ = value;

  const Span key = keep(ext);
  Span lower = key;
  if (!ascii) {
    if (lowered != ext) lower = keep(lowered);
  } else if (std::ranges::any_of(ext, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    lower = {static_cast<uint32_t>(text_.size()), key.size};
    std::ranges::transform(ext, std::back_inserter(text_), platform::text::LowerAscii);
  }
  longest_lower_ = std::max<size_t>(longest_lower_, lower.size);
  exact_.Put(text_, key, value);
  lower_.Put(text_, lower, value);
  return true;
}

bool MimeTable::HasExact(std::string_view ext) const { return exact_.Find(text_, ext) != nullptr; }

std::string_view MimeTable::Lookup(std::string_view ext) const {
  if (ext.empty()) return {};
  if (const Span* v = exact_.Find(text_, ext)) return text(*v);
  if (!isAscii(ext)) {
    const Span* v = lower_.Find(text_, platform::text::ToLower(ext));
    return v == nullptr ? std::string_view() : text(*v);
  }
  // ASCII lower-casing keeps the length, so a longer extension cannot have an entry.
  if (ext.size() > longest_lower_) return {};
  char stack_buf[64];
  std::unique_ptr<char[]> heap_buf;
  char* buf = stack_buf;
  if (ext.size() > sizeof stack_buf) {
    heap_buf = std::make_unique_for_overwrite<char[]>(ext.size());
    buf = heap_buf.get();
  }
  std::ranges::transform(ext, buf, platform::text::LowerAscii);
  const Span* v = lower_.Find(text_, std::string_view(buf, ext.size()));
  return v == nullptr ? std::string_view() : text(*v);
}

void MimeTable::Reserve(size_t list_bytes) {
  // A globs2 line takes 31 bytes on average and an entry of the same size, a mime.types
  // extension about 47 bytes of its list; so this errs on the side of room. A list of
  // more than a MiB reserves for one MiB only and grows past it as it must.
  list_bytes = std::min<size_t>(list_bytes, 1 << 20);
  exact_.Reserve(text_, exact_.Size() + list_bytes / 32);
  lower_.Reserve(text_, lower_.Size() + list_bytes / 32);
  text_.reserve(text_.size() + list_bytes + list_bytes / 4);
}

MimeTable::Span MimeTable::keep(std::string_view s) {
  const Span span = {static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(s.size())};
  text_.append(s);
  return span;
}

bool MimeTable::inText(std::string_view s) const {
  const std::less<const char*> before;
  return !s.empty() && !before(s.data(), text_.data()) &&
         before(s.data(), text_.data() + text_.size());
}

const MimeTable::Span* MimeTable::View::Find(std::string_view text, std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[slotOf(text, key)];
  return slot.value.size == 0 ? nullptr : &slot.value;
}

void MimeTable::View::Put(std::string_view text, Span key, Span value) {
  if ((used_ + 1) * 4 > slots_.size() * 3) rehash(text, std::max<size_t>(64, slots_.size() * 2));
  Slot& slot = slots_[slotOf(text, text.substr(key.offset, key.size))];
  if (slot.value.size == 0) {
    slot.key = key;
    ++used_;
  }
  slot.value = value;
}

void MimeTable::View::Reserve(std::string_view text, size_t entries) {
  size_t slots = std::max<size_t>(64, slots_.size());
  while (entries * 4 > slots * 3) slots *= 2;
  if (slots != slots_.size()) rehash(text, slots);
}

size_t MimeTable::View::slotOf(std::string_view text, std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.value.size == 0) return i;
    if (slot.key.size == key.size() && text.substr(slot.key.offset, slot.key.size) == key) return i;
  }
}

void MimeTable::View::rehash(std::string_view text, size_t slots) {
  std::vector<Slot> old(slots);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.value.size == 0) continue;
    size_t i = hashOf(text.substr(slot.key.offset, slot.key.size)) & mask;
    while (slots_[i].value.size != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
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
  const platform::Result<platform::fs::OpenedFile> file = platform::fs::OpenFile(path);
  if (!file) return false;
  const platform::fs::UniqueFd& fd = file->fd;
  if (file->info.st_size > 0) table.Reserve(static_cast<size_t>(file->info.st_size));
  // Lines are handled as they complete, so memory stays at one buffer whatever the file's
  // size. The buffer starts at 16 KiB, since every page it touches is a page fault, and
  // doubles only while a line does not fit it; a line that does not fit kMaxLineBytes + 1
  // bytes ends the reading of this list, and the entries read before it are kept.
  constexpr size_t kMostBytes = kMaxLineBytes + 1;
  size_t size = 16 << 10;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  size_t filled = 0;
  for (;;) {
    if (filled == size) {
      if (size == kMostBytes) return true;
      const size_t bigger = std::min(size * 2, kMostBytes);
      auto grown = std::make_unique_for_overwrite<char[]>(bigger);
      std::memcpy(grown.get(), buf.get(), filled);
      buf = std::move(grown);
      size = bigger;
    }
    const ssize_t n = ::read(fd.Get(), buf.get() + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) {
      if (filled > 0) addLine(format, std::string_view(buf.get(), filled), table);
      return true;
    }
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
