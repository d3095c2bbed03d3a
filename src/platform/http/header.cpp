#include "platform/http/header.h"

#include "platform/text/ascii.h"

#include <algorithm>

namespace platform::http {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Compares a stored canonical name with a name in any letter case.
bool sameName(std::string_view canonical, std::string_view name) {
  return text::EqualFoldAscii(canonical, name);
}

void assignCanonical(std::string& out, std::string_view name) {
  out.assign(name);
  if (!ValidHeaderName(name)) return;
  bool upper = true;
  for (char& c : out) {
    c = upper ? text::UpperAscii(c) : text::LowerAscii(c);
    upper = c == '-';
  }
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

void AppendFieldValue(std::string& out, std::string_view value) {
  value = text::TrimAsciiBlanks(value);
  const size_t at = out.size();
  out.append(value);
  // Line breaks would end the field and start another; the other control characters
  // (an escape sequence for a terminal, say) have no place in a field either. Each becomes
  // a blank, so the field keeps its length.
  for (size_t i = at; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) out[i] = ' ';
  }
}

size_t FieldValueSize(std::string_view value) { return text::TrimAsciiBlanks(value).size(); }

std::string internal::CanonicalHeaderKey(std::string_view name) {
  std::string out;
  assignCanonical(out, name);
  return out;
}

Header::Field& Header::appendSlot() {
  if (size_ == fields_.size()) fields_.emplace_back();
  return fields_[size_++];
}

void Header::Set(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < size_; ++i) {
    if (sameName(fields_[i].name, name)) {
      fields_[i].value.assign(value);
      // Drop later values under the same name, keeping the order of the rest.
      size_t out = i + 1;
      for (size_t j = i + 1; j < size_; ++j) {
        if (!sameName(fields_[j].name, name)) {
          if (out != j) std::swap(fields_[out], fields_[j]);
          ++out;
        }
      }
      size_ = out;
      return;
    }
  }
  Field& f = appendSlot();
  assignCanonical(f.name, name);
  f.value.assign(value);
}

void Header::Add(std::string_view name, std::string_view value) {
  Field& f = appendSlot();
  assignCanonical(f.name, name);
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

void Header::Del(std::string_view name) {
  size_t out = 0;
  for (size_t j = 0; j < size_; ++j) {
    if (!sameName(fields_[j].name, name)) {
      if (out != j) std::swap(fields_[out], fields_[j]);
      ++out;
    }
  }
  size_ = out;
}

}  // namespace platform::http
