#include "platform/http/header.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

// The characters of a token (RFC 9110, section 5.6.2). A table: names are checked on every
// field set and parsed, and a chain of comparisons cost a third of the head's handling.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The characters a field value may not hold: line breaks would end the field and start
// another, and the other control characters (an escape sequence for a terminal, say)
// have no place in a field either.
constexpr std::array<bool, 256> kBlankedChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t';
  t[0x7F] = true;
  return t;
}();

// Compares a stored canonical name with a name in any letter case.
bool sameName(std::string_view canonical, std::string_view name) {
  return text::EqualFoldAscii(canonical, name);
}

// A token character in canonical case: [0] after a letter or digit (lower case), [1] at
// the start or after a "-" (upper case); 0 for a character that is no token.
constexpr std::array<std::array<char, 256>, 2> kCanonical = [] {
  std::array<std::array<char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChars[c]) continue;
    t[0][c] = text::LowerAscii(static_cast<char>(c));
    t[1][c] = text::UpperAscii(static_cast<char>(c));
  }
  return t;
}();

// Stores the canonical form of `name` in `out`; returns whether `name` is a token. An
// empty name is none.
bool assignCanonical(std::string& out, std::string_view name, bool was_token) {
  // A slot kept from an earlier request mostly holds the same name again: the same fields
  // come in the same order, in canonical form already, and responses set theirs so.
  if (!out.empty() && std::string_view(out) == name) return was_token;
  out.assign(name);
  // One pass that changes the letter case and checks the name; a name that is no token
  // is kept as it came.
  bool upper = true;
  for (char& c : out) {
    const char canonical = kCanonical[upper][static_cast<unsigned char>(c)];
    if (canonical == 0) {
      out.assign(name);
      return false;
    }
    c = canonical;
    upper = canonical == '-';
  }
  return !out.empty();
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

void AppendFieldValue(std::string& out, std::string_view value) {
  value = text::TrimAsciiBlanks(value);
  const size_t at = out.size();
  out.append(value);
  BlankFieldControls(out.data() + at, value.size());
}

void BlankFieldControls(char* p, size_t n) {
  // Each character that has no place in a field becomes a blank, so the field keeps its
  // length. Eight at a time are checked first: a byte below 0x20 or of 0x7F has its high
  // bit set in (b - 0x20) or in (b + 1) without having it set in b; tabs are let through
  // by the character loop.
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  const auto clean8 = [](const char* at) {
    uint64_t b = 0;
    std::memcpy(&b, at, 8);
    return ((((b - 0x20 * kOnes) | (b + kOnes)) & ~b & kHigh)) == 0;
  };
  size_t i = 0;
  while (i + 8 <= n && clean8(p + i)) i += 8;
  // A tail shorter than eight is checked with the eight bytes that end the value.
  if (i < n && i + 8 > n && n >= 8 && clean8(p + n - 8)) return;
  for (; i < n; ++i) {
    if (kBlankedChars[static_cast<unsigned char>(p[i])]) p[i] = ' ';
  }
}

size_t FieldValueSize(std::string_view value) { return text::TrimAsciiBlanks(value).size(); }

std::string internal::CanonicalHeaderKey(std::string_view name) {
  std::string out;
  (void)assignCanonical(out, name, false);
  return out;
}

// Drops the fields from `from` on that are under `name`, keeping the order of the rest.
// Always inlined: Set is on the hot path of every response, and as a call this cost it
// about a dozen instructions (callgrind).
[[gnu::always_inline]] inline void Header::removeFrom(size_t from, std::string_view name) {
  size_t out = from;
  for (size_t j = from; j < size_; ++j) {
    if (!sameName(fields_[j].name, name)) {
      if (out != j) std::swap(fields_[out], fields_[j]);
      ++out;
    }
  }
  size_ = out;
}

Header::Field& Header::appendSlot() {
  if (size_ == fields_.size()) fields_.emplace_back();
  return fields_[size_++];
}

void Header::Set(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < size_; ++i) {
    if (sameName(fields_[i].name, name)) {
      fields_[i].value.assign(value);
      removeFrom(i + 1, name);
      return;
    }
  }
  Field& f = appendSlot();
  f.valid_name = assignCanonical(f.name, name, f.valid_name);
  f.value.assign(value);
}

void Header::Add(std::string_view name, std::string_view value) {
  Field& f = appendSlot();
  f.valid_name = assignCanonical(f.name, name, f.valid_name);
  f.value.assign(value);
}

size_t Header::TextCapacity() const noexcept {
  size_t n = 0;
  for (const Field& f : fields_) n += f.name.capacity() + f.value.capacity();
  return n;
}

std::string_view Header::Get(std::string_view name) const {
  for (size_t i = 0; i < size_; ++i) {
    if (sameName(fields_[i].name, name)) return fields_[i].value;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (size_t i = 0; i < size_; ++i) {
    if (sameName(fields_[i].name, name)) return true;
  }
  return false;
}

void Header::Del(std::string_view name) { removeFrom(0, name); }

}  // namespace platform::http
