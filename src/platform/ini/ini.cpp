#include "platform/ini/ini.h"

#include <charconv>

#include "platform/text/decimal.h"
#include "platform/text/quote.h"
#include "platform/text/unicode.h"

namespace platform::ini {
namespace {

using text::TrimSpace;

class Parser {
 public:
  // Takes one line without its line feed.
  Status Line(std::string_view raw) {
    ++line_no_;
    const std::string_view t = TrimSpace(raw);
    if (t.empty() || t.front() == ';' || t.front() == '#') return {};
    // An "=" wins over brackets: "[a=b]" assigns "b]" to "[a".
    if (t.front() != '=') {
      if (const auto eq = t.find('='); eq != std::string_view::npos) {
        current().Set(TrimSpace(t.substr(0, eq)), TrimSpace(t.substr(eq + 1)));
        return {};
      }
    }
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      current_ = &doc_.Add(TrimSpace(t.substr(1, t.size() - 2)));
      return {};
    }
    return Fail(syntaxError(t));
  }

  Document Take() && { return std::move(doc_); }

 private:
  Section& current() {
    // The nameless section exists only once something is assigned before any header.
    if (current_ == nullptr) current_ = &doc_.Add("");
    return *current_;
  }

  Error syntaxError(std::string_view t) const {
    std::string msg = "syntax error on line ";
    text::AppendDecimal(msg, line_no_);
    msg.append(": ").append(text::Quote(t));
    return Error(std::move(msg));
  }

  Document doc_;
  // Points into doc_; Add may move sections, so it is refreshed after every Add.
  Section* current_ = nullptr;
  std::size_t line_no_ = 0;
};

}  // namespace

const std::string* Section::Get(std::string_view key) const {
  const auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void Section::Set(std::string_view key, std::string_view value) {
  if (const auto it = keys_.find(key); it != keys_.end()) {
    it->second.assign(value);
  } else {
    keys_.emplace(std::string(key), std::string(value));
  }
}

const Section* Document::Find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

Section& Document::Add(std::string_view name) {
  if (const auto it = index_.find(name); it != index_.end()) return sections_[it->second];
  index_.emplace(std::string(name), sections_.size());
  return sections_.emplace_back(std::string(name));
}

Result<Document> Parse(Source& src) {
  Parser parser;
  // Holds the start of a line that runs past the end of a piece; it grows only with bytes
  // actually read, so a line may be of any length.
  std::string partial;
  for (;;) {
    const Result<std::string_view> piece = src.Next();
    if (!piece) return Fail(piece.error());
    std::string_view rest = *piece;
    if (rest.empty()) break;
    for (;;) {
      const auto nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(rest);
        break;
      }
      Status st;
      if (partial.empty()) {
        st = parser.Line(rest.substr(0, nl));
      } else {
        partial.append(rest.substr(0, nl));
        st = parser.Line(partial);
        partial.clear();
      }
      if (!st) return Fail(st.error());
      rest.remove_prefix(nl + 1);
    }
  }
  if (!partial.empty()) {
    if (Status st = parser.Line(partial); !st) return Fail(st.error());
  }
  return std::move(parser).Take();
}

}  // namespace platform::ini
