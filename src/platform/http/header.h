// The header map of requests and responses: case-insensitive names kept in canonical form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// Reports whether `name` is a non-empty token as header names must be.
bool ValidHeaderName(std::string_view name);

// Appends `value` as a field value goes on the wire: without surrounding blanks, tabs,
// carriage returns and line feeds, and with the control characters left inside (tabs
// excepted) replaced by blanks, so that no value can end its line early or carry a
// terminal's escape sequence.
void AppendFieldValue(std::string& out, std::string_view value);

// Returns the number of bytes AppendFieldValue appends for `value`.
size_t FieldValueSize(std::string_view value);

// Replaces, in the `n` bytes at `p`, the control characters that AppendFieldValue replaces,
// for a value already trimmed and copied where it goes.
void BlankFieldControls(char* p, size_t n);

class Header {
 public:
  struct Field {
    std::string name;  // canonical
    std::string value;
    bool valid_name = false;  // whether `name` is a token, as ValidHeaderName tells
  };

  // Replaces every value under `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends `value` under `name`, after the values already there.
  void Add(std::string_view name, std::string_view value);
  // Returns the first value under `name`, or empty.
  std::string_view Get(std::string_view name) const;
  // Reports whether any value, even an empty one, is present under `name`.
  bool Has(std::string_view name) const;
  // Removes every value under `name`.
  void Del(std::string_view name);
  // Removes every field; the storage is kept for reuse.
  void Clear() noexcept { size_ = 0; }

  bool Empty() const noexcept { return size_ == 0; }
  size_t Size() const noexcept { return size_; }
  // Returns the bytes reserved for names and values, those kept after Clear included.
  size_t TextCapacity() const noexcept;
  const Field* begin() const noexcept { return fields_.data(); }
  const Field* end() const noexcept { return fields_.data() + size_; }

 private:
  Field& appendSlot();
  void removeFrom(size_t from, std::string_view name);

  // Slots past size_ keep their string buffers for the next request on the connection.
  std::vector<Field> fields_;
  size_t size_ = 0;
};

namespace internal {

// Returns the canonical form of a header name, as the header map stores it: the first
// letter and every letter after a "-" in upper case, the others in lower case. A name
// holding a byte that is not a token character is returned unchanged. Exposed for tests.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace internal
}  // namespace platform::http
