/*
 * Checks the INI parser against a source that hands out text in pieces of a chosen size. `parse`
 * runs a text through PieceSource and Parse and gives one string, either the rendered document or
 * the error, so that a table can hold both kinds of result. Running one text at many piece sizes
 * shows that the place where a read ends has no effect on the outcome. The other tests cover long
 * lines, failing reads and lookups.
 */
#include "platform/ini/ini.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ini {
namespace {

using namespace std::string_view_literals;

// Hands out a text in pieces of at most `step` bytes, then fails with `err` if given.
class PieceSource final : public Source {
 public:
  // Neither the text nor the error is copied, so both must outlive the source.
  PieceSource(std::string_view text, std::size_t step, const Error* err = nullptr)
      : text_(text), step_(step), err_(err) {}

  Result<std::string_view> Next() override {
    // The error comes only once the text is used up, so the parser has been given each byte before
    // it. Without an error an empty piece is returned instead, which marks the end.
    if (text_.empty() && err_ != nullptr) return Fail(*err_);
    const std::string_view piece = text_.substr(0, step_);
    text_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view text_;
  std::size_t step_;
  const Error* err_;
};

// Renders a document as "[name] k=v k=v | [name] ..." with keys sorted, sections in order.
std::string dump(const Document& doc) {
  std::string out;
  for (const Section& s : doc.Sections()) {
    if (!out.empty()) out += " | ";
    out += "[" + s.Name() + "]";
    std::vector<std::string> kv;
    for (const auto& [k, v] : s.Keys()) kv.push_back(k + "=" + v);
    // Sorting makes the result independent of the order in which Keys gives the pairs: `key=` then
    // `a=b=c` prints as `a=b=c key=`.
    std::sort(kv.begin(), kv.end());
    for (const auto& e : kv) out += " " + e;
  }
  return out;
}

std::string parse(std::string_view text, std::size_t step) {
  PieceSource src(text, step);
  const auto doc = Parse(src);
  return doc ? dump(*doc) : "error: " + doc.error().Message();
}

// The first equals sign splits a line, so `[a=b]` is no header but the key `[a` with the value
// `b]`. Sections of one name are merged, and the last value of a key wins. Line numbers in errors
// count blank and comment lines too.
TEST(IniParseTest, Dialect) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"\n\n; only comments\n# and blanks\n  \t\n", ""},
      {"path = /docs\nroot = /srv/docs\n", "[] path=/docs root=/srv/docs"},
      {"[docs]\r\npath=/docs\r\nroot=/srv\r\n", "[docs] path=/docs root=/srv"},
      {"[a]\npath=/x", "[a] path=/x"},
      {"path = /docs ; main", "[] path=/docs ; main"},
      {"root = \"/srv/my docs\"", "[] root=\"/srv/my docs\""},
      {"[ docs ]\n", "[docs]"},
      {"[]\nk=v", "[] k=v"},
      {"[ ]\nk=v", "[] k=v"},
      {"k=v\n[]\nk=w", "[] k=w"},
      {"[a]\npath=/x\n[b]\n[a]\nroot=/y\n", "[a] path=/x root=/y | [b]"},
      {"key=\na=b=c", "[] a=b=c key="},
      {"k=1\nk=2", "[] k=2"},
      {"[a=b]", "[] [a=b]"},
      {";path=/x\n# root=/y", ""},
      {"Path=/x\nRoot=/y", "[] Path=/x Root=/y"},
      {"\xC2\xA0 k \xE3\x80\x80= v\xE2\x80\xA8\n", "[] k=v"},
      {"k=a\\\n", "[] k=a\\"},
      {"k=\x01\xFF\x7F", "[] k=\x01\xFF\x7F"},
      {"[[x]]", "[[x]]"},
      {"=value", "error: syntax error on line 1: \"=value\""},
      {"==x", "error: syntax error on line 1: \"==x\""},
      {"\n; c\n justakey \n", "error: syntax error on line 3: \"justakey\""},
      {"[a]\npath=/x\n[open", "error: syntax error on line 3: \"[open\""},
      {"[", "error: syntax error on line 1: \"[\""},
      {"k=v\r\r\nx\r\n", "error: syntax error on line 2: \"x\""},
      {"a\rb=c\n", "[] a\rb=c"},
      {"\xEF\xBF\xBD", "error: syntax error on line 1: \"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Pieces of one byte up to the whole text must give the same result.
    for (std::size_t step = 1; step <= c.in.size() + 1; ++step) {
      // The bound of size plus one lets the empty text run once, with step 1.
      ASSERT_EQ(parse(c.in, step), c.want) << "step " << step;
    }
  }
}

TEST(IniParseTest, LongLinesAcrossManyPieces) {
  const std::string value(100000, 'v');
  const std::string text =
      "[big]\nkey = " + value + "\n" + std::string(50000, ' ') + "\nk2=" + value;
  // Each value of 100,000 bytes spans more than 24 pieces of 4,096 bytes, and the last one has no
  // line feed after it.
  PieceSource src(text, 4096);
  const auto doc = Parse(src);
  ASSERT_TRUE(doc) << doc.error().Message();
  const Section* s = doc->Find("big");
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->Get("key"), nullptr);
  EXPECT_EQ(*s->Get("key"), value);
  ASSERT_NE(s->Get("k2"), nullptr);
  EXPECT_EQ(*s->Get("k2"), value);
}

TEST(IniParseTest, ReadErrorFailsTheParse) {
  const Error err("read /cfg/a.ini: input/output error");
  // The half line in hand when the read fails is not used, whatever it holds.
  for (const std::string_view text : {"path=/x\n"sv, "path=/x\nroot=/y"sv, ""sv}) {
    SCOPED_TRACE(text);
    PieceSource src(text, 3, &err);
    const auto doc = Parse(src);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Message(), err.Message());
  }
}

TEST(IniDocumentTest, SectionsKeepFirstOccurrenceOrder) {
  PieceSource src("z=1\n[b]\n[a]\n[]\n[b]\nk=v\n", 64);
  const auto doc = Parse(src);
  ASSERT_TRUE(doc);
  std::vector<std::string> names;
  for (const Section& s : doc->Sections()) names.push_back(s.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"", "b", "a"}));
  EXPECT_EQ(doc->Find("missing"), nullptr);
  // Key lookup respects case: the section holds `k`, so `K` is not found.
  EXPECT_EQ(doc->Find("b")->Get("K"), nullptr);
}

}  // namespace
}  // namespace platform::ini
