/*
 * Checks a table that maps file extensions to media types, from single entries up to whole system
 * lists. Most tests fill a table through the built-in set, direct Set calls, parsed list text or
 * list files on disk, and then compare lookups with a list of expected pairs. Two views of the
 * same entries run through the checks: an exact spelling is tried first, and a lower-cased one
 * answers when that misses. The two list formats settle duplicates in opposite ways, so the order
 * of lines and files in the test data matters.
 */
#include "server/content_type.h"

#include <gtest/gtest.h>

#include <string>

#include "server/mime_table.h"
#include "support/temp_tree.h"

namespace server::mime {
namespace {

using testing_support::TempTree;

// Both members are views, so the text behind them must outlive the check; the string literals used
// here do. An empty `want` means that the lookup must find nothing.
struct Lookup {
  std::string_view ext;
  std::string_view want;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The trace adds
// the extension to the failure message, since the reported line is the same for every row.
void expectLookups(const MimeTable& table, std::initializer_list<Lookup> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(table.Lookup(c.ext), c.want);
  }
}

// Returns a new table on each call, so entries that one test adds do not reach another.
MimeTable builtins() {
  MimeTable table;
  AddBuiltins(table);
  return table;
}

TEST(ContentTypeTest, Builtins) {
  // The key is the whole extension with its dot: "html" misses, and ".html.gz" is not cut down to
  // ".gz" or ".html". The last row gives its length of 6 because a view built from the bare
  // literal would end at the NUL and test ".ht" instead.
  expectLookups(builtins(), {
                                {".avif", "image/avif"},
                                {".css", "text/css; charset=utf-8"},
                                {".htm", "text/html; charset=utf-8"},
                                {".html", "text/html; charset=utf-8"},
                                {".HTML", "text/html; charset=utf-8"},
                                {".Js", "text/javascript; charset=utf-8"},
                                {".mjs", "text/javascript; charset=utf-8"},
                                {".jpg", "image/jpeg"},
                                {".JPEG", "image/jpeg"},
                                {".json", "application/json"},
                                {".svg", "image/svg+xml"},
                                {".wasm", "application/wasm"},
                                {".xml", "text/xml; charset=utf-8"},
                                {"", ""},
                                {".", ""},
                                {"html", ""},
                                {".txt", ""},
                                {".html.gz", ""},
                                {std::string_view(".ht\0ml", 6), ""},
                            });
}

TEST(ContentTypeTest, TypeByExtensionUsesBuiltinsAndLowerCaseView) {
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(""), "");
  EXPECT_EQ(TypeByExtension(".no-such-extension-here"), "");
}

// Lower-casing works on characters, not bytes: C3 84 becomes C3 A4, so ".äX" finds the entry set
// as ".Äx". It can also change the length, as the three bytes of the Kelvin sign become the single
// byte "k".
TEST(ContentTypeTest, LowerCaseViewUnicode) {
  MimeTable table;
  ASSERT_TRUE(table.Set(".\xC3\x84x", "image/x-a"));     // .Äx
  ASSERT_TRUE(table.Set(".\xE2\x84\xAA", "image/x-k"));  // Kelvin sign lowers to "k"
  expectLookups(table, {
                           {".\xC3\x84x", "image/x-a"},
                           {".\xC3\xA4x", "image/x-a"},
                           {".\xC3\xA4X", "image/x-a"},
                           {".K", "image/x-k"},
                           {".k", "image/x-k"},
                           {".\xC3\x96x", ""},
                       });
  // Longer than any key and than the lookup's stack buffer.
  const std::string long_ext = "." + std::string(100, 'A');
  ASSERT_TRUE(table.Set(long_ext, "image/x-long"));
  EXPECT_EQ(table.Lookup("." + std::string(100, 'a')), "image/x-long");
  // One letter more than the stored key must miss, which would fail if long extensions were cut to
  // a fixed length before they are compared.
  EXPECT_EQ(table.Lookup("." + std::string(101, 'a')), "");
}

TEST(ContentTypeTest, ManyEntriesKeepBothViewsThroughEveryGrowth) {
  // Far more entries than the first slots hold, half of them entered after a reservation,
  // so that every growth and rehash of both views is crossed with entries to find again.
  MimeTable table = builtins();
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    // Reached with i = 2500, so entries 0 to 2499 are already in the table and must survive the
    // reservation.
    if (i == kCount / 2) table.Reserve(64 << 10);
    ASSERT_TRUE(table.Set(".Ext" + std::to_string(i), "image/x-" + std::to_string(i)));
  }
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const std::string want = "image/x-" + std::to_string(i);
    EXPECT_EQ(table.Lookup(".Ext" + std::to_string(i)), want);
    // ".EXT7" was never entered in this spelling, so it can only be answered by the lower-case
    // view, through ".ext7".
    EXPECT_EQ(table.Lookup(".EXT" + std::to_string(i)), want);
    EXPECT_TRUE(table.HasExact(".Ext" + std::to_string(i)));
    // The lower-cased spelling is findable by Lookup but must not count as an exact entry.
    EXPECT_FALSE(table.HasExact(".ext" + std::to_string(i)));
    // Numbers 5000 to 9999 were never entered, so a hit here would mean that a probe accepted
    // another entry's key.
    EXPECT_EQ(table.Lookup(".Ext" + std::to_string(i + kCount)), "");
  }
  expectLookups(table, {{".html", "text/html; charset=utf-8"}, {".JPG", "image/jpeg"}});
  // A type handed back by the table can be entered again, although the table's own text
  // moves as it grows.
  ASSERT_TRUE(table.Set(".again", table.Lookup(".css")));
  // Here the key itself is a view into the table's text: Lookup gives "image/x-1", which becomes
  // an extension without a dot. Repeating the call replaces that one entry and leaves ".Ext1" as
  // it was.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(table.Set(table.Lookup(".Ext1"), "image/y"));
  expectLookups(table, {{".again", "text/css; charset=utf-8"}, {"image/x-1", "image/y"}});
}

TEST(ContentTypeTest, MediaTypeValidation) {
  struct Case {
    std::string_view type;
    std::string_view want;  // empty: rejected
  };
  // Outer blanks are trimmed, but the spelling inside is kept. A text type without a charset
  // parameter gains "; charset=utf-8"; the parameter name is matched whole and without regard to
  // case, so "CharSet" counts and "charsets" does not. A blank may stand before ";" but not around
  // "=".
  const Case cases[] = {
      {"image/png", "image/png"},
      {"application/vnd.ms-fontobject", "application/vnd.ms-fontobject"},
      {"  image/png\t", "image/png"},
      {"a/b; x=y", "a/b; x=y"},
      {"a/b ;x=y; z=\"quoted; \\\" str\"", "a/b ;x=y; z=\"quoted; \\\" str\""},
      {"text/plain", "text/plain; charset=utf-8"},
      {"text/csv; header=present", "text/csv; header=present; charset=utf-8"},
      {"text/plain; charset=latin1", "text/plain; charset=latin1"},
      {"text/plain; CharSet=\"x\"", "text/plain; CharSet=\"x\""},
      {"text/plain; charsets=x", "text/plain; charsets=x; charset=utf-8"},
      {"", ""},
      {"text", ""},
      {"/png", ""},
      {"image/", ""},
      {"image /png", ""},
      {"image/png extra", ""},
      {"image/png/x", ""},
      {"im@ge/png", ""},
      {"image/png;", ""},
      {"image/png; x", ""},
      {"image/png; x=", ""},
      {"image/png; x = y", ""},
      {"image/png; x=\"open", ""},
      {"image/png; x=\"esc\\", ""},
      {"image/\xC3\xA4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // A new table for each case, so that a refused type cannot be masked by the ".x" entry of the
    // case before.
    MimeTable table;
    EXPECT_EQ(table.Set(".x", c.type), !c.want.empty());
    // A refused Set must leave no entry behind, so the empty `want` fits the lookup as well.
    EXPECT_EQ(table.Lookup(".x"), c.want);
  }
}

TEST(ContentTypeTest, Globs2Lines) {
  MimeTable table = builtins();
  // The fields are weight, type, glob and optional flags, split at colons. Only a glob of "*."
  // plus a literal extension is taken. The first valid line for an exact spelling wins, and
  // entries already in the table count as first: ".html" keeps its built-in type, while ".HTML" is
  // still free and becomes image/x-upper. A line with an invalid type claims nothing, so the later
  // line for ".inv" takes effect.
  internal::ParseList(ListFormat::kGlobs2,
                      "# This file was automatically generated:text/plain:*.cmt\n"
                      "\n"
                      ":image/x-noweight:*.noweight\n"
                      "#50:image/x-hash:*.hash\n"
                      "50:image/x-few\n"
                      "50:*.few\n"
                      "50:image/x-short:*.\n"
                      "50:image/x-noglob:x.noglob\n"
                      "50:image/x-star:*x.star\n"
                      "50:image/x-q:*.q?\n"
                      "50:image/x-s:*.s*\n"
                      "50:image/x-c:*.[ch]\n"
                      "80:image/x-first:*.dup\n"
                      "50:image/x-second:*.dup\n"
                      "50:image/x-second:*.DUP\n"
                      "50:application/xhtml+xml:*.html\n"
                      "50:image/x-upper:*.HTML\n"
                      "50:not a type:*.inv\n"
                      "40:image/x-valid:*.inv\n"
                      "50:text/plain:*.txt\n"
                      "50:text/x-c++src:*.C:cs\n"
                      "50:text/x-csrc:*.c:cs\n"
                      "50:image/x-crlf:*.crlf\r\n"
                      "50:image/x-last:*.last",
                      table);
  // ".q" is looked up beside ".q?" to show that a glob with a wildcard is dropped whole, not
  // shortened to the part before it.
  expectLookups(table, {
                           {".cmt", ""},
                           {".noweight", ""},
                           {".hash", ""},
                           {".few", ""},
                           {".", ""},
                           {".noglob", ""},
                           {"x.star", ""},
                           {".q?", ""},
                           {".q", ""},
                           {".s*", ""},
                           {".[ch]", ""},
                           {".dup", "image/x-first"},
                           {".DUP", "image/x-second"},
                           {".html", "text/html; charset=utf-8"},
                           {".HTML", "image/x-upper"},
                           {".inv", "image/x-valid"},
                           {".txt", "text/plain; charset=utf-8"},
                           {".C", "text/x-c++src; charset=utf-8"},
                           {".c", "text/x-csrc; charset=utf-8"},
                           {".crlf", "image/x-crlf"},
                           {".last", "image/x-last"},
                       });
}

TEST(ContentTypeTest, MimeTypesLines) {
  MimeTable table = builtins();
  // Here a later line replaces an earlier one, built-in entries included: ".dupe" ends as
  // image/x-two and ".png" as image/x-png. Extensions are listed without their dot. A field
  // starting with "#" ends the line, so a3 and a4 are dropped, and the no-break space C2 A0
  // separates fields like a blank.
  internal::ParseList(ListFormat::kMimeTypes,
                      "# comment text/plain cmt\n"
                      "#image/x-hash hash\n"
                      "image/x-alone\n"
                      "   \t\n"
                      "application/x-a   a1 a2 #a3 a4\n"
                      "application/x-b\tb1\t\tb2 \r\n"
                      "  application/x-lead lead\n"
                      "image/x-png png\n"
                      "image/x-one dupe\n"
                      "image/x-two dupe\n"
                      "bad badext\n"
                      "text/plain txt text\n"
                      "image/x-nbsp\xC2\xA0nb\n"
                      "image/x-case JPG",
                      table);
  expectLookups(table, {
                           {".cmt", ""},
                           {".hash", ""},
                           {".alone", ""},
                           {".a1", "application/x-a"},
                           {".a2", "application/x-a"},
                           {".a3", ""},
                           {".a4", ""},
                           {".b1", "application/x-b"},
                           {".b2", "application/x-b"},
                           {".lead", "application/x-lead"},
                           {".png", "image/x-png"},
                           {".PNG", "image/x-png"},
                           {".dupe", "image/x-two"},
                           {".badext", ""},
                           {".txt", "text/plain; charset=utf-8"},
                           {".text", "text/plain; charset=utf-8"},
                           {".nb", "image/x-nbsp"},
                           {".JPG", "image/x-case"},
                           // The lower-case view was replaced too, the exact view was not.
                           {".Jpg", "image/x-case"},
                           {".jpg", "image/jpeg"},
                       });
}

// The framework builds a new fixture object for each test, so each one starts with its own tree
// and file names can be reused.
class ListFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) const {
    return tree_.File(name, text);
  }
  // Gives a path inside the tree at which no test creates a file, so opening it fails.
  std::string missing() const { return tree_.Path("missing"); }

  TempTree tree_;
};

TEST_F(ListFileTest, ReadListStopsAtOverlongLine) {
  // A line of exactly kMaxLineBytes is still read, so is a last line without a line feed.
  std::string fits = "50:image/x-edge:*.edge:";
  // Pads the flags field, which leaves the extension as ".edge" whatever the limit is. The
  // subtraction is unsigned, so the limit must be at least the 23 bytes already there.
  fits.append(kMaxLineBytes - fits.size(), 'f');
  const std::string path = write(
      "globs2", "50:image/x-before:*.before\n" + fits + "\n" + "50:image/x-mid:*.mid\n" +
                    std::string(kMaxLineBytes + 1, 'x') + "\n" + "50:image/x-after:*.after\n");
  MimeTable table;
  // An overlong line ends the reading without making it a failure: the result is still true and
  // the entries before that line stay. ".mid" shows that the line of exactly the limit did not
  // stop it.
  EXPECT_TRUE(ReadList(ListFormat::kGlobs2, path.c_str(), table));
  expectLookups(table, {
                           {".before", "image/x-before"},
                           {".edge", "image/x-edge"},
                           {".mid", "image/x-mid"},
                           {".after", ""},
                       });

  const std::string tail = write("tail", "image/x-t1 t1\nimage/x-t2 t2");
  EXPECT_TRUE(ReadList(ListFormat::kMimeTypes, tail.c_str(), table));
  expectLookups(table, {{".t1", "image/x-t1"}, {".t2", "image/x-t2"}});

  // False is the answer for a file that cannot be opened.
  EXPECT_FALSE(ReadList(ListFormat::kMimeTypes, missing().c_str(), table));
}

TEST_F(ListFileTest, FirstGlobs2FileThatOpensIsTheOnlyList) {
  // The paths need named strings, because the arrays below hold only their c_str() pointers and a
  // temporary would leave those dangling.
  const std::string missing_path = missing();
  const std::string first = write("first", "50:image/x-first:*.first\n");
  const std::string second = write("second", "50:image/x-second:*.second\n");
  const std::string types = write("types", "image/x-types types\n");
  const char* globs[] = {missing_path.c_str(), first.c_str(), second.c_str()};
  const char* lists[] = {types.c_str()};
  MimeTable table;
  AddSystemLists(table, globs, lists);
  // The missing path is passed over and "first" is read. After that neither "second" nor the
  // mime.types list is consulted, so their extensions stay unknown.
  expectLookups(table, {{".first", "image/x-first"}, {".second", ""}, {".types", ""}});
}

TEST_F(ListFileTest, WithoutGlobs2EveryMimeTypesFileIsRead) {
  const std::string missing_path = missing();
  const std::string one = write("one", "image/x-one one both\n");
  const std::string two = write("two", "image/x-two two both\n");
  const char* globs[] = {missing_path.c_str()};
  // The missing path stands between the two real ones to show that a failed open does not end the
  // loop. Files are read in order, so ".both" takes its type from "two", the later file.
  const char* lists[] = {one.c_str(), missing_path.c_str(), two.c_str()};
  MimeTable table;
  AddSystemLists(table, globs, lists);
  expectLookups(table,
                {{".one", "image/x-one"}, {".two", "image/x-two"}, {".both", "image/x-two"}});
}

}  // namespace
}  // namespace server::mime
