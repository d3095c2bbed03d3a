// INI documents: sections of key-value pairs, read from text supplied in pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"

namespace platform::ini {

// Supplies a text in pieces.
class Source {
 public:
  virtual ~Source() = default;

  // Returns the next piece of the text, or an empty view at its end. The piece stays valid
  // until the next call.
  virtual Result<std::string_view> Next() = 0;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// A named set of keys, each with one value. Keys compare byte for byte.
class Section {
 public:
  explicit Section(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const noexcept { return name_; }

  // Returns the value of `key`, or nullptr when the section has no such key.
  const std::string* Get(std::string_view key) const;

  // Sets `key` to `value`, replacing an earlier value.
  void Set(std::string_view key, std::string_view value);

  const std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>& Keys()
      const noexcept {
    return keys_;
  }

  friend bool operator==(const Section&, const Section&) = default;

 private:
  std::string name_;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> keys_;
};

// The sections of one text; the nameless section has the empty name.
class Document {
 public:
  // Returns the sections in the order in which their names first occur in the text.
  const std::vector<Section>& Sections() const noexcept { return sections_; }

  // Returns the section named `name`, or nullptr when there is none.
  const Section* Find(std::string_view name) const;

  // Returns the section named `name`, adding an empty one at the end when there is none.
  // The reference is valid until the next call.
  Section& Add(std::string_view name);

  friend bool operator==(const Document&, const Document&) = default;

 private:
  std::vector<Section> sections_;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index_;
};

// Reads `src` to its end and returns its document. Lines end at a line feed and are trimmed
// of Unicode white space; blank lines and lines that begin with ";" or "#" are skipped;
// "key = value" (before any header, into the nameless section) and "[name]" are the only
// other lines, the last value of a key wins and a repeated header reopens its section.
// Fails with the error of `src` when reading fails, and on any other line with the error
// "syntax error on line N: TEXT", TEXT being the trimmed line in double quotes.
Result<Document> Parse(Source& src);

}  // namespace platform::ini
