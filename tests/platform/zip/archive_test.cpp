/*
 * Checks how an archive is opened, indexed and read by building ZIP files in memory, often
 * damaging a few bytes of them, and comparing the answers as plain text. A test describes its
 * entries to BuildZip, which returns the bytes along with the offsets of the records in them;
 * Patch overwrites fields at those offsets. The fixture writes the bytes to a temporary file and
 * opens it, and `describe` reduces a lookup, a status and a read to one string. Damage to the end
 * record or the central directory is mostly expected to fail the opening, damage to a local header
 * only the later use of an entry. The last test reads archives made by other programs instead.
 */
#include "platform/zip/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "support/zip_builder.h"

namespace platform::zip {
namespace {

using testing_support::BuildZip;
using testing_support::BuiltZip;
using testing_support::Patch;
using testing_support::TempTree;
using testing_support::ZipItem;
using testing_support::ZipLayout;

// Returns "dir", "file:" and the content, or the first error text that looking `name` up,
// asking for its status and reading it gives.
std::string describe(const Archive& a, std::string_view name) {
  // The three calls run in a fixed order and the first failure ends the function, so the text
  // alone does not tell which of them failed.
  auto e = a.Lookup(name);
  if (!e) return e.error().Message();
  auto dir = e->IsDir();
  if (!dir) return dir.error().Message();
  // A directory is answered before any read, so what ReadAll says of one has to be checked without
  // this function, as IndexRules does for sub/index.html.
  if (*dir) return "dir";
  auto content = e->ReadAll();
  if (!content) return content.error().Message();
  return "file:" + *content;
}

// A name looked up and what `describe` should say of it.
struct LookupCase {
  std::string name, want;
};

// Ties the archive under test to its file on disk. `open` sets `path_` and `expectLookups` opens
// that path again, so a test has to call `open` first and pass the archive that the latest call
// returned.
class ZipArchiveTest : public ::testing::Test {
 protected:
  // Each call uses the same file name, so within a test the bytes of a later call take the place
  // of the earlier ones.
  Result<Archive> open(const std::string& bytes) {
    path_ = tree_.File("t.zip", bytes);
    return Archive::Open(path_);
  }

  // Checks each case on `a`, the archive opened last, and again with the name and its
  // "/index.html" worked out while the archive opens: the answers are the same.
  void expectLookups(const Archive& a, std::span<const LookupCase> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(describe(a, c.name), c.want);
      // The index name has no expected text of its own; the answer of `a` serves instead. For
      // "page" it is page/index.html, a file below a file, and for "site/" it is the invalid
      // site//index.html, and both must come out the same either way.
      const std::string index = c.name + "/index.html";
      // These are views into `c.name` and `index`, which are declared before `prepared` and so
      // outlive it.
      const std::string_view expected[] = {c.name, index};
      auto prepared = Archive::Open(path_, expected);
      // A failed ASSERT leaves only this helper, not the test that called it.
      ASSERT_TRUE(prepared);
      EXPECT_EQ(describe(*prepared, c.name), c.want);
      EXPECT_EQ(describe(*prepared, index), describe(a, index));
    }
  }

  TempTree tree_;
  std::string path_;
};

TEST_F(ZipArchiveTest, IndexRules) {
  // The order matters, since the first of several entries with one name tends to win. The names
  // cover backslashes, leading slashes, dot elements and "..": "./a//b/../c.html" becomes a/c.html
  // and leaves no directory a/b behind, while "../../up.html" stops at the root as up.html.
  const std::vector<ZipItem> items = {
      {.name = "site/index.html", .content = "home"},
      {.name = "site/", .content = "", .method = 0},
      {.name = "site\\img\\logo.png", .content = "logo"},
      {.name = "/abs/page.html", .content = "abs"},
      {.name = "../../up.html", .content = "up"},
      {.name = "./a//b/../c.html", .content = "c"},
      {.name = "/", .content = "", .method = 0},
      {.name = "twice.html", .content = "first"},
      {.name = "twice.html", .content = "second"},
      {.name = "/./twice.html", .content = "third"},
      {.name = "d2/", .content = "", .method = 0},
      {.name = "d2\\", .content = "x"},
      {.name = "df/", .content = "", .method = 0},
      {.name = "df", .content = "file df"},
      {.name = "fd", .content = "file fd"},
      {.name = "fd/", .content = "", .method = 0},
      {.name = "docs", .content = "docs file"},
      {.name = "docs/a.html", .content = "below docs"},
      {.name = "deep/x/y/z.html", .content = "z"},
      {.name = "sub/index.html/", .content = "", .method = 0},
      {.name = "page", .content = "page file"},
      {.name = "page/index.html", .content = "below page"},
      {.name = "df/index.html", .content = "below df"},
  };
  auto a = open(BuildZip(items).bytes);
  ASSERT_TRUE(a) << a.error().Message();
  // The count is of entries as stored: repeated names and the bare "/" are included, directories
  // that are merely implied, such as deep/x, are not.
  EXPECT_EQ(a->Count(), items.size());
  // A directory entry followed by another entry of the same cleaned name is reported as a
  // duplicate (d2, df), but a file that comes first wins over a later directory (fd) or a later
  // file (twice.html). A file also keeps its name when other entries lie below it, as docs and
  // page do. The names looked up must already be clean: what is tidied in a stored name is an
  // invalid argument here.
  const LookupCase cases[] = {
      {"site/index.html", "file:home"},
      {"site", "dir"},
      {"site/img/logo.png", "file:logo"},
      {"site/img", "dir"},
      {"abs/page.html", "file:abs"},
      {"abs", "dir"},
      {"up.html", "file:up"},
      {"a/c.html", "file:c"},
      {"a", "dir"},
      {"a/b", "open a/b: file does not exist"},
      {".", "dir"},
      {"twice.html", "file:first"},
      {"d2", "d2: duplicate entries in zip file"},
      {"df", "df: duplicate entries in zip file"},
      {"fd", "file:file fd"},
      {"docs", "file:docs file"},
      {"docs/a.html", "file:below docs"},
      {"deep", "dir"},
      {"deep/x/y", "dir"},
      {"deep/x/y/z.html/w", "open deep/x/y/z.html/w: file does not exist"},
      {"sub", "dir"},
      {"sub/index.html", "dir"},
      {"page", "file:page file"},
      {"missing.html", "open missing.html: file does not exist"},
      {"", "open : invalid argument"},
      {"/abs/page.html", "open /abs/page.html: invalid argument"},
      {"site/", "open site/: invalid argument"},
      {"a//c.html", "open a//c.html: invalid argument"},
      {"../up.html", "open ../up.html: invalid argument"},
      {"a/../a/c.html", "open a/../a/c.html: invalid argument"},
      {"\xff.html", "open \xff.html: invalid argument"},
  };
  expectLookups(*a, cases);

  // An invalid name must not pass for a missing one: IsNotExist tells the two apart, though Lookup
  // fails for both.
  auto missing = a->Lookup("missing.html");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto invalid = a->Lookup("../up.html");
  ASSERT_FALSE(invalid);
  EXPECT_FALSE(IsNotExist(invalid.error()));

  // A directory may itself be called index.html. Looking it up succeeds, and only reading it
  // fails.
  auto index = a->Lookup("sub/index.html");
  ASSERT_TRUE(index);
  auto read = index->ReadAll();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "read sub/index.html: is a directory");
}

TEST_F(ZipArchiveTest, AttributesMarkDirectories) {
  // The entry is named "x", without a trailing slash, so only the attributes can make it a
  // directory. For hosts 3 and 19 the Unix mode in the upper 16 bits counts: 0040755 is a
  // directory, 0100644 and the symbolic link 0120777 are not. For hosts 0, 11 and 14 the bit 0x10
  // counts, which is ignored for hosts 3 and 10.
  const struct {
    uint16_t host;
    uint32_t external;
    bool want;
  } cases[] = {
      {3, 0040755u << 16, true},
      {19, 0040755u << 16, true},
      {3, 0100644u << 16, false},
      {3, 0x10, false},
      {0, 0x10, true},
      {11, 0x10, true},
      {14, 0x10, true},
      {10, 0x10, false},
      {0, 0x20, false},
      {19, 0120777u << 16, false},
  };
  for (const auto& c : cases) {
    // The host is printed before std::oct takes effect, so it reads in decimal and the attributes
    // in octal, as in the table.
    SCOPED_TRACE(testing::Message() << c.host << " " << std::oct << c.external);
    // The host goes in the high byte of the creator field: host 3 gives 3 * 256 + 20 = 788.
    auto a = open(BuildZip({{.name = "x",
                             .content = "data",
                             .creator = static_cast<uint16_t>(c.host << 8 | 20),
                             .external = c.external}})
                      .bytes);
    ASSERT_TRUE(a);
    auto e = a->Lookup("x");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->IsDir().value(), c.want);
  }
}

TEST_F(ZipArchiveTest, OpenFailures) {
  const std::vector<ZipItem> one = {{.name = "a.html", .content = "aaaa"}};
  // Returns the archive with the end record's field at `field` set to `value`, where
  // kFileSize stands for the length of the file.
  constexpr uint64_t kFileSize = ~uint64_t{0};
  // The length of the file is known only once it is built, hence the marker value. In the end
  // record, offset 12 holds the size of the directory, 16 its offset and 20 the length of the
  // comment; "hello" has 5 bytes, so a length of 6 runs one byte past the end.
  auto patchedEnd = [&](const ZipLayout& layout, size_t field, uint64_t value, int width) {
    BuiltZip z = BuildZip(one, layout);
    Patch(z.bytes, z.end + field, value == kFileSize ? z.bytes.size() : value, width);
    return z.bytes;
  };
  // Two cases announce 2 headers where there is 1, and differ in what follows it. The end record
  // alone has 22 bytes, fewer than the 46 of a header's fixed part, so the read runs out. With a
  // comment of 40 bytes there are 62, enough for a whole header, which then fails by its
  // signature.
  const struct {
    const char* what;
    std::function<std::string()> bytes;
    std::string want;
  } cases[] = {
      {"empty file", [] { return std::string(); }, "zip: not a valid zip file"},
      {"not an archive", [] { return std::string(5000, 'x'); }, "zip: not a valid zip file"},
      {"comment past the end", [&] { return patchedEnd({.comment = "hello"}, 20, 6, 2); },
       "zip: invalid comment length"},
      {"directory past the end", [&] { return patchedEnd({}, 16, kFileSize, 4); },
       "zip: not a valid zip file"},
      {"directory longer than the file", [&] { return patchedEnd({}, 12, kFileSize, 4); },
       "zip: not a valid zip file"},
      {"one header more announced, end record right after",
       [&] { return BuildZip(one, {.count = 2}).bytes; }, "unexpected EOF"},
      {"one header more announced, room for another",
       [&] { return BuildZip(one, {.comment = std::string(40, 'c'), .count = 2}).bytes; },
       "zip: not a valid zip file"},
      {"damaged second header",
       [&] {
         BuiltZip z = BuildZip({one[0], {.name = "b", .content = "b"}});
         // `central` holds where each directory header starts, so this spoils the first byte of
         // the second header's signature.
         z.bytes[z.central[1]] = 'X';
         return z.bytes;
       },
       "zip: not a valid zip file"},
      {"ZIP64 end record missing",
       [&] {
         BuiltZip z = BuildZip(one, {.zip64_end = true});
         // The ZIP64 end record has 56 bytes and is followed by its locator of 20 and then the end
         // record, so this offset is its first byte. The locator stays intact and points at a
         // record without a signature.
         z.bytes[z.end - 20 - 56] = 'X';
         return z.bytes;
       },
       "zip: not a valid zip file"},
      {"ZIP64 extra field missing",
       [&] {
         BuiltZip z = BuildZip({{.name = "a.html", .content = "aaaa", .zip64 = true}});
         // Offset 30 in a directory header is the length of its extra field. With 0 there, the
         // header no longer claims the ZIP64 field that it needs.
         Patch(z.bytes, z.central[0] + 30, 0, 2);
         return z.bytes;
       },
       "zip: not a valid zip file"},
      {"absurd ZIP64 count",
       [&] { return BuildZip(one, {.zip64_end = true, .count = uint64_t{1} << 60}).bytes; },
       "zip: not a valid zip file"},
  };
  // Each archive is built only when its turn comes. The count of 1 << 60 must be refused before it
  // is used for sizes: at 46 bytes or more a header, the product does not even fit in 64 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = open(c.bytes());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.want);
  }

  auto missing = Archive::Open(tree_.Path("none.zip"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + tree_.Path("none.zip") + ": no such file or directory");
  // A directory can be opened like a file and fails at the first read, so the message begins with
  // "read" and not "open".
  auto dir = Archive::Open(tree_.Dir("d.zip"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + tree_.Path("d.zip") + ": is a directory");
  // Root may read a file whatever its mode, so the refusal can be provoked only as another user.
  if (::geteuid() != 0) {
    const std::string locked = tree_.File("locked.zip", BuildZip(one).bytes);
    ::chmod(locked.c_str(), 0);
    auto denied = Archive::Open(locked);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().Message(), "open " + locked + ": permission denied");
  }
}

TEST_F(ZipArchiveTest, LayoutsThatOpen) {
  const std::vector<ZipItem> items = {{.name = "a.html", .content = "<p>a</p>"},
                                      {.name = "b/c.txt", .content = "c", .method = 0}};
  // The count of 65538 is accepted because its low 16 bits are 2, the number of headers there.
  // 65535 is the longest comment that the 16-bit length can state. In the last case a search from
  // the end meets the signature inside the comment first, but only 14 bytes begin there, too few
  // for an end record of 22.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"plain", BuildZip(items).bytes},
      {"bytes in front", BuildZip(items, {.prefix = std::string(3000, 'S')}).bytes},
      {"ZIP64 records and extra fields",
       BuildZip({{.name = "a.html", .content = "<p>a</p>", .zip64 = true},
                 {.name = "b/c.txt", .content = "c", .method = 0, .zip64 = true}},
                {.zip64_end = true})
           .bytes},
      {"ZIP64 with bytes in front",
       BuildZip({{.name = "a.html", .content = "<p>a</p>", .zip64 = true}, items[1]},
                {.prefix = "#!/bin/sh\nexit 0\n", .zip64_end = true})
           .bytes},
      // The data then lies beyond what the central directory lets the reader expect.
      {"local extra fields longer than the central ones",
       BuildZip(
           {{.name = "a.html",
             .content = "<p>a</p>",
             .descriptor = true,
             .local_extra = std::string(40, 'x')},
            {.name = "b/c.txt", .content = "c", .method = 0, .local_extra = std::string(40, 'y')}})
           .bytes},
      {"count wrapping past 65535", BuildZip(items, {.zip64_end = true, .count = 65538}).bytes},
      {"comment beyond the last 1,024 bytes",
       BuildZip(items, {.comment = std::string(9000, 'k')}).bytes},
      {"longest comment", BuildZip(items, {.comment = std::string(65535, 'k')}).bytes},
      {"comment holding an end signature",
       BuildZip(items, {.comment = std::string("PK\x05\x06", 4) + std::string(10, 'z')}).bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = open(c.bytes);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(describe(*a, "a.html"), "file:<p>a</p>");
    EXPECT_EQ(describe(*a, "b/c.txt"), "file:c");
    // No entry is named "b"; it exists only through b/c.txt.
    EXPECT_EQ(describe(*a, "b"), "dir");
  }
}

TEST_F(ZipArchiveTest, LocalHeaderFailures) {
  const std::vector<ZipItem> items = {{.name = "a.html", .content = "aaaa"},
                                      {.name = "odd", .content = "zz", .method = 12}};
  BuiltZip z = BuildZip(items);
  // In a directory header, offset 24 is the uncompressed size and 42 the offset of the local
  // header. An offset at or past the end leaves nothing to read, which gives "EOF"; one 10 bytes
  // before the end leaves part of a local header's 30 bytes, which gives "unexpected EOF".
  const struct {
    const char* what;
    size_t at;
    uint64_t value;
    int width;
    std::string want;
  } cases[] = {
      {"no signature", z.local[0], 0x12345678, 4, "zip: not a valid zip file"},
      {"header at the end of the file", z.central[0] + 42, z.bytes.size(), 4, "EOF"},
      {"header beyond the end of the file", z.central[0] + 42, 0xFFFFFFF0, 4, "EOF"},
      {"header cut off by the end", z.central[0] + 42, z.bytes.size() - 10, 4, "unexpected EOF"},
      // Taken as a real size, as an old archive may hold one: the archive opens, and the
      // data then falls short of it.
      {"uncompressed size of all ones without ZIP64 fields", z.central[0] + 24, 0xFFFFFFFF, 4,
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case patches a fresh copy, so the damage does not add up and the offsets in `z` stay
    // right.
    std::string bytes = z.bytes;
    Patch(bytes, c.at, c.value, c.width);
    auto a = open(bytes);
    // The archive must open despite the damage, which shows only once `describe` uses the entry.
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(describe(*a, "a.html"), c.want);
  }
  auto a = open(z.bytes);
  ASSERT_TRUE(a);
  // An unknown compression method costs only the entry that has it: the archive opens, and a.html
  // was read from the same layout above.
  EXPECT_EQ(describe(*a, "odd"), "zip: unsupported compression algorithm");
}

// A directory far larger than one read of it: headers straddle the pieces it is read in.
// The walk guesses that a header is as long as the one before it where that mostly holds,
// so blocks of headers of one length alternate with blocks whose lengths change at every
// header.
TEST_F(ZipArchiveTest, LargeDirectory) {
  std::vector<ZipItem> items;
  for (int i = 0; i < 5000; ++i) {
    // The longer name goes to odd numbers in every second block of 500. Entry 999 is in block 1
    // and odd, so it is d0999/longer-page.html with 22 characters; 1000 is in block 2 and 4998 is
    // even, so both get the short form with 15. Four digits throughout keep the lengths equal
    // within each form.
    const bool longer = (i / 500) % 2 == 1 && i % 2 == 1;
    char name[40];
    std::snprintf(name, sizeof name, longer ? "d%04d/longer-page.html" : "d%04d/page.html", i);
    items.push_back({.name = name, .content = std::to_string(i), .method = 0});
  }
  // The late copy must not replace entry 7, which came thousands of headers earlier. d4999 is
  // implied by its page and then stored twice, and it is the two stored entries that make it a
  // duplicate.
  items.push_back({.name = "d0007/page.html", .content = "late copy", .method = 0});
  items.push_back({.name = "d4999/", .content = "", .method = 0});
  items.push_back({.name = "d4999/", .content = "", .method = 0});
  BuiltZip z = BuildZip(items);
  auto a = open(z.bytes);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Count(), items.size());
  const LookupCase cases[] = {
      {"d0000/page.html", "file:0"},
      {"d0007/page.html", "file:7"},
      {"d0999/longer-page.html", "file:999"},
      {"d1000/page.html", "file:1000"},
      {"d2500", "dir"},
      {"d3333/page.html", "file:3333"},
      {"d4997/longer-page.html", "file:4997"},
      {"d4998/page.html", "file:4998"},
      {"d4999", "d4999: duplicate entries in zip file"},
      {"d5000", "open d5000: file does not exist"},
  };
  expectLookups(*a, cases);

  // A header one byte longer than its neighbours, where the walk guesses and where it does
  // not, leaves every later header out of step.
  for (const size_t at : {2200, 1201}) {
    SCOPED_TRACE(at);
    std::string bytes = z.bytes;
    // Offset 28 is the length of the name. For entry 2200 it goes from 15 to 16, so the name
    // swallows the byte after it and the next header is looked for one byte too late, where no
    // signature stands.
    Patch(bytes, z.central[at] + 28, items[at].name.size() + 1, 2);
    auto damaged = open(bytes);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().Message(), "zip: not a valid zip file");
  }
}

// A name of the greatest length made of one-letter elements implies 32,767 directories;
// they must be answered without copying each ancestor.
TEST_F(ZipArchiveTest, LongestNameIsCheap) {
  // Starting at 1 and growing by 2, the name reaches exactly 65535 bytes, the most that its 16-bit
  // length can state. Copies of all its ancestors would take 1 + 3 + ... + 65533 bytes, about 1 GB
  // for this one name.
  std::string deep = "a";
  while (deep.size() + 2 <= 65535) deep += "/a";
  // Cleaning has to drop a "./" before every element, so this name of 65535 bytes shrinks to
  // 16,384 elements.
  std::string dotted = "./b";
  while (dotted.size() + 4 <= 65535) dotted += "/./b";
  std::vector<ZipItem> items;
  for (int i = 0; i < 8; ++i) items.push_back({.name = deep, .content = "deep", .method = 0});
  items.push_back({.name = dotted, .content = "dotted", .method = 0});
  auto a = open(BuildZip(items).bytes);
  ASSERT_TRUE(a);

  // The clock starts after the opening, so the bound covers the lookups and reads alone.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(*a, "a"), "dir");
  EXPECT_EQ(describe(*a, "a/a/a"), "dir");
  EXPECT_EQ(describe(*a, deep), "file:deep");
  EXPECT_EQ(describe(*a, "b/b"), "dir");
  // Builds the cleaned form of `dotted`: (65535 + 1) / 2 = 32768 is the limit, and the loop stops
  // at 32767 bytes, which is 16,384 letters with a slash between each two.
  std::string clean = "b";
  while (clean.size() + 2 <= (dotted.size() + 1) / 2) clean += "/b";
  EXPECT_EQ(describe(*a, clean), "file:dotted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Archives written by python3's zipfile (ZIP64 extra fields, data descriptors from an
// unseekable stream, stored) and by Info-ZIP zip when it is installed.
TEST_F(ZipArchiveTest, ProducersArchives) {
  // The script writes the plain files below src and packs the same contents into each archive, so
  // src later serves as the reference. A zip run that fails raises an exception, which makes the
  // script's exit status nonzero.
  const std::string script = tree_.File("make.py", R"(
import io, os, shutil, subprocess, sys, zipfile
root = sys.argv[1]
files = {'index.html': b'<html>home</html>', 'docs/a.txt': b'a' * 5000, 'docs/empty': b'',
         'img/big.bin': bytes(range(256)) * 300}
for name, data in files.items():
    path = os.path.join(root, 'src', name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, 'wb').write(data)
def add_all(z, **kw):
    for name, data in files.items():
        with z.open(name, 'w', **kw) as f:
            f.write(data)
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with zipfile.ZipFile(os.path.join(root, 'zip64.zip'), 'w', zipfile.ZIP_DEFLATED) as z:
    add_all(z, force_zip64=True)
with open(os.path.join(root, 'stream.zip'), 'wb') as raw:
    with zipfile.ZipFile(Unseekable(raw), 'w', zipfile.ZIP_DEFLATED) as z:
        add_all(z)
with zipfile.ZipFile(os.path.join(root, 'stored.zip'), 'w', zipfile.ZIP_STORED) as z:
    add_all(z)
if shutil.which('zip'):
    for name, flags in [('fd.zip', ['-fd']), ('store.zip', ['-0']), ('fz.zip', ['-fz'])]:
        subprocess.run(['zip', '-q', '-r'] + flags + [os.path.join('..', name), '.'],
                       cwd=os.path.join(root, 'src'), check=True, timeout=60)
)");
  ASSERT_EQ(std::system(("timeout 60 python3 " + script + " " + tree_.root()).c_str()), 0);
  const std::pair<const char*, const char*> files[] = {{"index.html", "src/index.html"},
                                                       {"docs/a.txt", "src/docs/a.txt"},
                                                       {"docs/empty", "src/docs/empty"},
                                                       {"img/big.bin", "src/img/big.bin"}};
  for (const char* archive :
       {"zip64.zip", "stream.zip", "stored.zip", "fd.zip", "store.zip", "fz.zip"}) {
    SCOPED_TRACE(archive);
    // The last three archives exist only where zip is installed. The first three cannot go missing
    // unnoticed, as the script would have failed above.
    if (!std::filesystem::exists(tree_.Path(archive))) continue;
    auto a = Archive::Open(tree_.Path(archive));
    ASSERT_TRUE(a) << a.error().Message();
    for (const auto& [name, source] : files) {
      SCOPED_TRACE(name);
      std::ifstream in(tree_.Path(source), std::ios::binary);
      // The extra parentheses around the first argument keep this from being parsed as the
      // declaration of a function.
      const std::string want((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      EXPECT_EQ(describe(*a, name), "file:" + want);
    }
    // Holds whether docs is only implied, as in the archives from Python, or stored as an entry,
    // as zip -r does.
    EXPECT_EQ(describe(*a, "docs"), "dir");
  }
}

}  // namespace
}  // namespace platform::zip
