// ZIP roots through the real binary: names in capitals, comments, missing files,
// directories and files that are not archives, end records that do not add up, archives
// replaced while serving and entry counts beyond 16 bits.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"
#include "e2e/zip_answers.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Starts the real server on ZIP roots in good, odd and broken states and compares the status,
// headers and body of its answers. A Python program first writes the archives into the working
// directory; then a server is started on one of them and requests are sent to it. A root that is
// missing or broken does not keep the server from starting, so its error shows up in the replies.
// One test also swaps the archive under a running server, and its steps depend on their order.
constexpr std::string_view kRootsProgram = R"py(
HOME = b'<!doctype html>\n<title>home</title>\n'
entries = [('index.html', HOME), ('a.html', b'<p>a</p>\n'), ('b.html', b'<p>b</p>\n')]
good = build(entries)
save(good, 'DOCS.ZIP')
save(build(entries, comment=b'a short comment'), 'commented.zip')
save(build(entries, comment=b'x' * 60000), 'long-comment.zip')
save(build([]), 'no-entries.zip')
save(b'Just some text, no archive at all.\n' * 8, 'text.zip')
save(b'', 'empty.zip')
b = bytearray(good)
put16(b, eocd(b) + 20, 100)
save(b, 'comment.zip')
b = bytearray(good)
put32(b, eocd(b) + 12, len(b) + 100)
save(b, 'outside.zip')
for name, count in (('more.zip', 4), ('fewer.zip', 2)):
    b = bytearray(good)
    put16(b, eocd(b) + 8, count)
    put16(b, eocd(b) + 10, count)
    save(b, name)
)py";

class ZipRootTest : public ServerTest {};

TEST_F(ZipRootTest, EveryRequestMeetsTheArchivesState) {
  MakeArchives(kRootsProgram, WorkDir());
  MakeDir(WorkDir() / "folder.zip");
  const std::string gone = (WorkDir() / "nowhere" / "gone.zip").string();
  const std::string invalid = "zip: not a valid zip file";
  struct Case {
    std::string root;
    std::vector<std::string> want;  // the index page, or the acceptable error messages
    long want_status = 500;
  };
  // The last four rows are the good archive with fields of its end record patched. comment.zip
  // announces a 100-byte comment, outside.zip a central directory 100 bytes longer than the whole
  // file, and more.zip and fewer.zip announce 4 and 2 entries where 3 are stored.
  const Case cases[] = {
      {"DOCS.ZIP", {}},
      {"commented.zip", {}},
      {"long-comment.zip", {}},
      {"no-entries.zip", {"404 page not found"}, 404},
      {"missing.zip", {"open missing.zip: no such file or directory"}},
      {gone, {"open " + gone + ": no such file or directory"}},
      {"folder.zip", {"read folder.zip: is a directory"}},
      {"text.zip", {invalid}},
      {"empty.zip", {invalid}},
      {"outside.zip", {invalid}},
      {"comment.zip", {"zip: invalid comment length"}},
      {"more.zip", {invalid, "unexpected EOF"}},
      {"fewer.zip", {invalid, "unexpected EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    ASSERT_TRUE(Start({"-d", c.root}));
    if (c.want.empty()) {
      ExpectEntry(Get("/"), kHtml, kHome);
      ExpectEntry(Get("/a.html"), kHtml, "<p>a</p>\n");
      ExpectError(Get("/nothing/here.html"), 404, "404 page not found");
      continue;
    }
    // The archive fails before any name is looked up.
    for (const char* path : {"/", "/a.html", "/nothing/here.html"}) {
      SCOPED_TRACE(path);
      const Response r = Get(path);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, c.want_status);
      EXPECT_EQ(r.Header("Content-Type"), kText);
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      bool known = false;
      // A wrong entry count may be reported in either of two ways, so one match among the
      // acceptable messages is enough.
      for (const std::string& message : c.want) known = known || r.body == message + "\n";
      EXPECT_TRUE(known) << r.body;
    }
  }
}

TEST_F(ZipRootTest, ReplacingTheArchiveTakesEffectAtTheNextRequest) {
  MakeArchives(R"py(
save(build([('index.html', b'<p>one</p>\n')]), 'one.zip')
save(build([('index.html', b'<p>two</p>\n'), ('new.html', b'<p>new</p>\n')]), 'two.zip')
)py",
               WorkDir());
  const fs::path root = WorkDir() / "site.zip";
  fs::copy_file(WorkDir() / "one.zip", root);
  ASSERT_TRUE(Start({"-d", "site.zip"}));
  ExpectEntry(Get("/"), kHtml, "<p>one</p>\n");
  ExpectError(Get("/new.html"), 404, "404 page not found");

  fs::copy_file(WorkDir() / "two.zip", WorkDir() / "site.zip.new");
  // Renaming swaps the finished copy in as one step, so the path never shows a half-written
  // archive.
  fs::rename(WorkDir() / "site.zip.new", root);
  ExpectEntry(Get("/"), kHtml, "<p>two</p>\n");
  ExpectEntry(Get("/new.html"), kHtml, "<p>new</p>\n");

  fs::remove(root);
  // The message has the root as it was given to -d, not an absolute path.
  ExpectError(Get("/"), 500, "open site.zip: no such file or directory");

  WriteFile(root, "no longer an archive\n");
  ExpectError(Get("/"), 500, "zip: not a valid zip file");

  // Overwritten in place rather than replaced.
  fs::copy_file(WorkDir() / "one.zip", root, fs::copy_options::overwrite_existing);
  ExpectEntry(Get("/"), kHtml, "<p>one</p>\n");
}

// The f/ names run from 0 to 65545 and index.html comes last, 65,547 entries in all. Masked to 16
// bits that is 11. Cutting the ZIP64 records out moves the end record, which is why it is looked
// up again before the counts are patched.
TEST_F(ZipRootTest, EntryCountsBeyond65535) {
  // Python writes ZIP64 end records once there are more than 65,535 entries; the second
  // archive drops them and keeps only the 16-bit counts of the plain end record.
  MakeArchives(R"py(
n = 65546
b = build([('f/%d' % i, b'', 0) for i in range(n)] + [('index.html', b'<p>many</p>\n')])
save(b, 'zip64.zip')
e = eocd(b)
b = b[:b.index(b'PK\x06\x06')] + b[e:]
e = eocd(b)
put16(b, e + 8, (n + 1) & 0xFFFF)
put16(b, e + 10, (n + 1) & 0xFFFF)
save(b, 'wrapped.zip')
)py",
               WorkDir());
  for (const char* root : {"zip64.zip", "wrapped.zip"}) {
    SCOPED_TRACE(root);
    ASSERT_TRUE(Start({"-d", root}));
    // index.html and /f/65545 are the last two entries, so a reader that stopped at the announced
    // 11 would miss both.
    ExpectEntry(Get("/"), kHtml, "<p>many</p>\n");
    ExpectEntry(Get("/f/65545"), kText, "");
    ExpectError(Get("/f/65546"), 404, "404 page not found");
  }
}

}  // namespace
}  // namespace e2e
