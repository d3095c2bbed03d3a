// ZIP archive roots through the real binary: entries found by name, directories and their
// index pages, stored names that need cleaning, duplicates, content types, framing,
// archives made by the common producers, and the exact error replies for broken archives,
// broken entries and bad names. Archives are made at test time by the real tools (see
// zip_tools.h) and byte-patched for the broken cases.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Runs the real server on ZIP roots and checks its answers to the byte. Python programs or archive
// tools write an archive into the working directory, a server is started on it, and replies go
// through shared helpers that hold the rules for a served entry and for an error. The tests go
// from one archive with many kinds of entry to damaged entries, broken roots, huge entry counts, a
// client that resets, and one tree packed by several producers. The log is read after the server's
// exit, or polled while it runs.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// The sv suffix keeps the full length. Built from a plain pointer, the view would end at the first
// NUL, after 8 of the 33 bytes.
constexpr std::string_view kPng =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"sv;
// The limit itself is included: 2048 bytes still get a Content-Length, 2049 do not.
constexpr std::size_t kResponseBuffer = 2048;  // larger bodies go out without a length

// Expects `r` to be a successful entry response: status 200, `type` (unless empty), exactly `body`,
// a Content-Length only when the body fits the server's response buffer, and none of the headers
// that directory serving adds.
void expectEntry(const Response& r, std::string_view type, std::string_view body) {
  // A failed request leaves nothing worth comparing. ASSERT returns from this helper alone, so the
  // caller goes on with its next check.
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  if (!type.empty()) {
    EXPECT_EQ(r.Header("Content-Type"), type);
  }
  EXPECT_EQ(r.body.size(), body.size());
  // The sizes are compared on their own and the bodies through EXPECT_TRUE, so a mismatch in a
  // page of many kilobytes does not flood the test output.
  EXPECT_TRUE(r.body == body) << "body differs";
  if (body.size() <= kResponseBuffer) {
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
  } else {
    EXPECT_FALSE(r.Has("Content-Length"));
  }
  // An entry is sent without validators or range support. It also lacks the nosniff header, which
  // is a mark of the error replies.
  for (const char* absent : {"Last-Modified", "Etag", "Accept-Ranges", "Content-Encoding",
                             "X-Content-Type-Options", "Location"}) {
    EXPECT_FALSE(r.Has(absent)) << absent;
  }
}

// Expects `r` to be the plain-text error reply with `status` and `message`.
void expectError(const Response& r, long status, std::string_view message) {
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, status);
  // The reply ends with one line feed after the message; callers pass the text without it.
  EXPECT_EQ(r.body, std::string(message) + "\n");
  EXPECT_EQ(r.Header("Content-Type"), kText);
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

// One request and the answer it must get: an entry for 200, else an error reply.
struct AnswerCase {
  std::string path;
  long want_status;
  std::string_view want_type;  // for 200; errors are always plain text
  std::string want_body;       // the entry, or the error message without its line feed
};

// Sends each case's request and checks the answer.
template <class Get, size_t N>
void expectAnswers(Get&& get, const AnswerCase (&cases)[N]) {
  // N is deduced from the array, so a row added to a table is checked without a count to keep in
  // step.
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = get(c.path);
    // Any wanted status other than 200 makes want_body the error message, and want_type is then
    // ignored.
    if (c.want_status == 200) {
      expectEntry(r, c.want_type, c.want_body);
    } else {
      expectError(r, c.want_status, c.want_body);
    }
  }
}

// Runs a python program that writes fixture archives into `dir`, failing the test when it
// does not succeed.
void makeArchives(std::string_view program, const fs::path& dir,
                  const std::vector<std::string>& args = {}) {
  const ToolRun run = RunZipPython(program, dir, args);
  ASSERT_TRUE(run.ok()) << "python3 ended with " << run.status << ":\n" << run.output;
}

// ---------------------------------------------------------------------------------------
// One archive that holds every kind of entry a request can meet.

constexpr std::string_view kHome = "<!doctype html>\n<title>home</title>\n";
constexpr std::string_view kSub = "<p>sub</p>\n";
constexpr std::string_view kImplied = "<p>implied</p>\n";

// Rows hold a name and content, and where needed the compression method, host system and external
// attributes. For host 3 the Unix mode sits in the upper 16 bits of the attributes, here 0o40755,
// a directory; for host 0 the bit 0x10 marks a directory. The order of rows matters, since several
// names are stored twice. The last lines flip one bit of the CRC-32 in the central header of the
// first flawed.html, which leaves its second copy whole.
constexpr std::string_view kSiteProgram = R"py(
PNG = bytes.fromhex('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489')
b = build([
    ('index.html', b'<!doctype html>\n<title>home</title>\n'),
    ('sub/', b''),
    ('sub/index.html', b'<p>sub</p>\n'),
    ('implied/index.html', b'<p>implied</p>\n'),
    ('noindex/page.html', b'<p>page</p>\n'),
    ('bare/', b''),
    ('twice.html', b'<p>first</p>\n'),
    ('twice.html', b'<p>second</p>\n'),
    ('./twice.html', b'<p>third</p>\n'),
    ('flawed.html', b'<p>first, damaged</p>\n'),
    ('flawed.html', b'<p>second, whole</p>\n'),
    ('dup/', b''),
    ('dup/', b''),
    ('dirfirst/', b''),
    ('dirfirst', b'file after a directory\n'),
    ('filefirst', b'file before a directory\n'),
    ('filefirst/', b''),
    ('notes', b'file beside its children\n'),
    ('notes/a.html', b'<p>a</p>\n'),
    ('kids/a.html', b'<p>kid</p>\n'),
    ('kids', b'file after its children\n'),
    ('win\\a.html', b'<p>backslash</p>\n'),
    ('../x.html', b'<p>x</p>\n'),
    ('/y.html', b'<p>y</p>\n'),
    ('./a//b/../c.html', b'<p>c</p>\n'),
    ('blank', b''),
    ('README', b'Plain words.\n'),
    ('logo', PNG),
    ('release-2.0/README', PNG),
    ('sub2/index.html/', b''),
    ('unixdir', b'x', 0, 3, 0o40755 << 16),
    ('dosdir', b'x', 0, 0, 0x10),
    ('host10', b'x', 0, 10, 0x10),
    ('small.html', b'.' * 2048),
    ('large.html', b'.' * 2049),
])
c = central(b, 'flawed.html')
put32(b, c + 16, u32(b, c + 16) ^ 1)
save(b, sys.argv[1])
)py";

class ZipSiteTest : public ServerTest {
 protected:
  // If the program fails, the fatal failure in SetUp keeps the test body from running. docs.zip is
  // passed as sys.argv[1], the name that the program saves under.
  void SetUp() override { makeArchives(kSiteProgram, WorkDir(), {"docs.zip"}); }
};

TEST_F(ZipSiteTest, RequestsFindEntriesDirectoriesAndErrors) {
  ASSERT_TRUE(Start({"-d", "docs.zip"}));
  using Case = AnswerCase;
  const std::string png(kPng);
  const std::string nf = "404 page not found";
  // Which copy of a name comes first decides the answer: twice.html gives its first content, and
  // the damaged first flawed.html fails although a whole copy follows. A file stored before a
  // directory of the same name is served, but directory before file, or directory twice, is an
  // error. Stored names lose leading slashes, dots and doubled separators, so ./a//b/../c.html is
  // found as a/c.html. Requests are not cleaned that way: %2e%2e is refused and %5C finds nothing.
  const Case cases[] = {
      // The location's own path and directories lead to index.html, without redirects.
      {"/", 200, kHtml, std::string(kHome)},
      {"/index.html", 200, kHtml, std::string(kHome)},
      {"/sub", 200, kHtml, std::string(kSub)},
      {"/sub/", 200, kHtml, std::string(kSub)},
      {"/sub/index.html", 200, kHtml, std::string(kSub)},
      {"/index.html/", 200, kHtml, std::string(kHome)},  // one trailing "/" is dropped
      {"/implied", 200, kHtml, std::string(kImplied)},
      {"/implied/", 200, kHtml, std::string(kImplied)},
      {"/noindex", 404, {}, nf},
      {"/noindex/", 404, {}, nf},
      {"/bare/", 404, {}, nf},
      {"/missing.html", 404, {}, nf},
      {"/sub/missing.html", 404, {}, nf},
      // Stored names are cleaned; the first stored copy of a name counts.
      {"/twice.html", 200, kHtml, "<p>first</p>\n"},
      {"/flawed.html", 500, {}, "zip: checksum error"},
      {"/win/a.html", 200, kHtml, "<p>backslash</p>\n"},
      {"/win%5Ca.html", 404, {}, nf},
      {"/x.html", 200, kHtml, "<p>x</p>\n"},
      {"/y.html", 200, kHtml, "<p>y</p>\n"},
      {"/a/c.html", 200, kHtml, "<p>c</p>\n"},
      {"/dup", 500, {}, "dup: duplicate entries in zip file"},
      {"/dup/", 500, {}, "dup: duplicate entries in zip file"},
      {"/dirfirst", 500, {}, "dirfirst: duplicate entries in zip file"},
      {"/filefirst", 200, kText, "file before a directory\n"},
      {"/notes", 200, kText, "file beside its children\n"},
      {"/notes/a.html", 200, kHtml, "<p>a</p>\n"},
      {"/kids", 200, kText, "file after its children\n"},
      {"/kids/", 200, kText, "file after its children\n"},
      {"/kids/a.html", 200, kHtml, "<p>kid</p>\n"},
      // What counts as a directory: the index page of one that is itself a directory
      // cannot be read; attributes mark Unix and MS-DOS directories, but not host 10's.
      {"/sub2", 500, {}, "read sub2/index.html: is a directory"},
      {"/sub2/", 500, {}, "read sub2/index.html: is a directory"},
      {"/unixdir", 404, {}, nf},
      {"/dosdir", 404, {}, nf},
      {"/host10", 200, kText, "x"},
      // Types from the extension, else sniffed from the content.
      {"/blank", 200, kText, ""},
      {"/README", 200, kText, "Plain words.\n"},
      {"/logo", 200, "image/png", png},
      {"/release-2.0/README", 200, "image/png", png},
      // Names that are not valid lookup names never reach an entry.
      {"/a/%2e%2e/b", 500, {}, "open a/../b: invalid argument"},
      {"/%2e%2e/x.html", 500, {}, "open ../x.html: invalid argument"},
      {"/sub/%2e", 500, {}, "open sub/.: invalid argument"},
      {"/%FF", 500, {}, "open \xff: invalid argument"},
  };
  expectAnswers([this](std::string_view path) { return Get(path); }, cases);
}

TEST_F(ZipSiteTest, MethodsQueriesAndRequestHeadersDoNotChangeTheAnswer) {
  ASSERT_TRUE(Start({"-d", "docs.zip"}));
  struct Variant {
    std::string name;
    std::string suffix;  // appended to the path
    GetOptions opts;
  };
  // Several of these headers would change the answer of a server that honours them: the range to a
  // 206, the date in 2050 and the * tag to a 304. The plain GET of the same path is the yardstick,
  // so status, type and body must stay the same.
  const Variant variants[] = {
      {"POST", "", {.method = "POST"}},
      {"query", "?v=2&x=%2F", {}},
      {"POST with query", "?v=2", {.method = "POST"}},
      {"HEAD", "", {.head = true}},
      {"range", "", {.headers = {"Range: bytes=0-3"}}},
      {"conditional", "", {.headers = {"If-Modified-Since: Sat, 01 Jan 2050 00:00:00 GMT"}}},
      {"etag", "", {.headers = {"If-None-Match: *"}}},
      {"gzip", "", {.headers = {"Accept-Encoding: gzip, deflate"}}},
      {"HTTP/1.0", "", {.http10 = true}},
  };
  // One path for each kind of answer: the root page, a directory, a sniffed type, a body sent
  // without a length, a missing name and an archive error.
  for (const char* path : {"/", "/sub", "/logo", "/large.html", "/missing.html", "/dup"}) {
    const Response want = Get(path);
    ASSERT_EQ(want.error, "") << path;
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(path) + " " + v.name);
      const Response r = Get(path + v.suffix, v.opts);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, want.status);
      EXPECT_EQ(r.Header("Content-Type"), want.Header("Content-Type"));
      // HEAD must repeat the status and type of the GET while its body stays empty.
      EXPECT_EQ(r.body, v.opts.head ? "" : want.body);
      EXPECT_FALSE(r.Has("Content-Range"));
    }
  }
}

TEST_F(ZipSiteTest, SmallBodiesHaveALengthLargerOnesAreChunked) {
  ASSERT_TRUE(Start({"-d", "docs.zip"}));
  struct Case {
    std::string request;
    bool head;
    std::size_t want_size;
    Framing want_framing;
    std::string_view want_type = kHtml;
  };
  // small.html and large.html differ by one byte around kResponseBuffer, so 2048 goes out with a
  // length and 2049 in chunks. HTTP/1.0 knows no chunks, and the body then ends where the
  // connection does.
  const Case cases[] = {
      {"GET /small.html HTTP/1.1", false, 2048, Framing::kLength},
      {"GET /large.html HTTP/1.1", false, 2049, Framing::kChunked},
      {"GET /large.html HTTP/1.0", false, 2049, Framing::kClose},
      {"GET /blank HTTP/1.1", false, 0, Framing::kLength, kText},
      {"HEAD /large.html HTTP/1.1", true, 0, Framing::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The framing has to be seen on the wire, so this test uses a bare connection instead of Get.
    RawConn conn(Port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.request + "\r\nHost: localhost\r\n\r\n"));
    // An answer to HEAD ends after its headers, so the reader has to be told not to wait for a
    // body.
    const std::optional<RawResponse> r = conn.ReadResponse(c.head);
    ASSERT_TRUE(r.has_value()) << conn.buffer();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->framing, c.want_framing);
    EXPECT_EQ(r->body.size(), c.want_size);
    EXPECT_EQ(r->Header("Content-Type"), c.want_type);
    if (c.want_framing == Framing::kLength) {
      EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.want_size));
    }
    if (c.head) {
      // Nothing may follow the head of a HEAD response.
      conn.ReadSome(200ms);
      // The 200 ms read before this gives stray body bytes time to arrive; without it an empty
      // buffer would prove little.
      EXPECT_EQ(conn.buffer(), "");
    }
  }
}

TEST_F(ZipSiteTest, ServedBelowALocationPathFromAConfigurationFile) {
  // The harness points XDG_CONFIG_HOME at "config" beside the working directory.
  const fs::path config = WorkDir().parent_path() / "config" / "tarvo" / "Vondralith";
  WriteFile(config / "docs.ini", "[docs]\npath=/docs/\nroot=manual.ZIP\n");
  fs::rename(WorkDir() / "docs.zip", WorkDir() / "manual.ZIP");
  // The server gets no arguments, so docs.ini has to exist by now. Its root is a relative name
  // with a capital extension, and it is still taken for an archive.
  ASSERT_TRUE(Start({}));
  using Case = AnswerCase;
  const Case cases[] = {
      {"/docs/", 200, kHtml, std::string(kHome)},
      {"/docs/sub", 200, kHtml, std::string(kSub)},
      {"/docs/sub/", 200, kHtml, std::string(kSub)},
      {"/docs/logo", 200, "image/png", std::string(kPng)},
      {"/docs/missing.html", 404, {}, "404 page not found"},
      {"/docs/a/%2e%2e/b", 500, {}, "open a/../b: invalid argument"},
      {"/index.html", 404, {}, "404 page not found"},
  };
  expectAnswers([this](std::string_view path) { return Get(path); }, cases);
  // Directories inside the archive are answered without a redirect, but the location itself is
  // not: /docs leads to /docs/, and the query goes along.
  const Response moved = Get("/docs?v=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/docs/?v=1");
  Interrupt();
  // The exit has to come before the log is read, so that no line is still on its way.
  EXPECT_EQ(Wait(5s), 0);
  const std::vector<std::string> lines = StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(LogMessage(lines[0]), R"(Serving "manual.ZIP" as "/docs/")");
}

TEST_F(ZipSiteTest, EntryTypeReplacesAnExtraContentTypeHeader) {
  ASSERT_TRUE(Start(
      {"-d", "docs.zip", "-header", "Content-Type: text/x-forced", "-header", "X-Extra: kept"}));
  struct Case {
    std::string path;
    long want_status;
    std::string_view want_type;
  };
  // Error replies are in the table as well, because the forced type may not replace their plain
  // text either.
  const Case cases[] = {
      {"/logo", 200, "image/png"},   {"/README", 200, kText}, {"/sub/", 200, kHtml},
      {"/missing.html", 404, kText}, {"/dup", 500, kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = Get(c.path);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.Header("Content-Type"), c.want_type);
    // One occurrence means that the forced type is gone and not just joined by the right one.
    EXPECT_EQ(r.headers.count("Content-Type"), 1u);
    EXPECT_EQ(r.Header("X-Extra"), "kept");
  }
}

TEST_F(ZipSiteTest, ConcurrentRequestsEachGetTheirOwnEntry) {
  ASSERT_TRUE(Start({"-d", "docs.zip"}));
  const std::string large(2049, '.');
  std::vector<std::thread> clients;
  // Client 0 asks for the large page first, client 1 for the small one, and each alternates from
  // there. That makes 90 requests, 45 for either page, so a mix-up between entries sent at the
  // same time would show in a body.
  for (int t = 0; t < 6; ++t) {
    // The copy of t keeps each client's own number while the loop goes on. Everything else is
    // captured by reference, which holds because the threads are joined before those objects go
    // away.
    clients.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const bool big = (t + i) % 2 == 0;
        const Response r = Get(big ? "/large.html" : "/sub/");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == (big ? large : std::string(kSub))) << "client " << t << " #" << i;
      }
    });
  }
  for (std::thread& c : clients) c.join();
}

TEST_F(ZipSiteTest, LogsOnlyTheRouteAndTheShutdown) {
  ASSERT_TRUE(Start({"-d", "docs.zip"}));
  // Missing names, archive errors and refused names are answered but not logged; the check for
  // exactly two lines below depends on it.
  for (const char* path : {"/", "/missing.html", "/dup", "/sub2", "/a/%2e%2e/b"}) {
    EXPECT_EQ(Get(path).error, "") << path;
  }
  Interrupt();
  EXPECT_EQ(Wait(5s), 0);
  const std::vector<std::string> lines = StderrLines();
  ASSERT_EQ(lines.size(), 2u) << Stderr();
  EXPECT_EQ(LogMessage(lines[0]), R"(Serving "docs.zip" as "/")");
  EXPECT_EQ(LogMessage(lines[1]), "Shutting down");
}

// ---------------------------------------------------------------------------------------
// Entries that are damaged in one way each, beside one that is whole.

constexpr std::string_view kDamagedProgram = R"py(
HTML = b'<p>' + b'checked content ' * 40 + b'</p>\n'
BIG = b''.join(b'<p>line %d of a longer page</p>\n' % i for i in range(400))
b = build([
    ('ok.html', HTML),
    ('crc.html', HTML),
    ('zero-crc.html', HTML),
    ('method.html', HTML),
    ('signature.html', HTML),
    ('beyond.html', HTML),
    ('short', b'stored bytes, cut short\n', 0),
    ('long', b'stored bytes, more than announced\n', 0),
    ('cut.html', BIG),
    ('corrupt.html', BIG),
    ('descriptor.html', HTML),
])

def headers(name):
    return central(b, name), local(b, name)

c, l = headers('crc.html')
put32(b, c + 16, u32(b, c + 16) ^ 1)
put32(b, l + 14, u32(b, l + 14) ^ 1)
c, l = headers('zero-crc.html')
put32(b, c + 16, 0)
put32(b, l + 14, 0)
c, l = headers('method.html')
put16(b, c + 10, 99)
put16(b, l + 8, 99)
l = local(b, 'signature.html')
b[l:l + 4] = b'PK\x03\x05'
c, l = headers('short')
put32(b, c + 20, u32(b, c + 20) - 5)
put32(b, l + 18, u32(b, l + 18) - 5)
c, l = headers('long')
put32(b, c + 24, u32(b, c + 24) - 5)
put32(b, l + 22, u32(b, l + 22) - 5)
c, l = headers('cut.html')
put32(b, c + 20, u32(b, c + 20) // 2)
put32(b, l + 18, u32(b, l + 18) // 2)
b[data(b, 'corrupt.html')] = 0xFF  # a final block of the reserved type
put32(b, central(b, 'beyond.html') + 42, len(b) + 4096)

# The last entry gets a data descriptor whose CRC-32 disagrees with the central directory;
# only the end record's directory offset moves.
c, l = headers('descriptor.html')
put16(b, c + 8, u16(b, c + 8) | 8)
put16(b, l + 6, u16(b, l + 6) | 8)
end = data(b, 'descriptor.html') + u32(b, c + 20)
b[end:end] = b'PK\x07\x08' + struct.pack('<III', u32(b, c + 16) ^ 1, u32(b, c + 20), u32(b, c + 24))
e = eocd(b)
put32(b, e + 16, u32(b, e + 16) + 16)
save(b, 'damaged.zip')
)py";

class ZipDamagedTest : public ServerTest {};

// Each damaged entry is patched after the archive is built, mostly in both its central and its
// local header so that the two still agree. The descriptor case inserts 4 + 12 = 16 bytes behind
// the last entry's data, so no other entry moves and just the directory offset in the end record
// grows by 16. All entries share one archive, and /ok.html shows that damage to its neighbours
// does not spread.
TEST_F(ZipDamagedTest, EntriesFailAloneWithTheReadersMessage) {
  makeArchives(kDamagedProgram, WorkDir());
  ASSERT_TRUE(Start({"-d", "damaged.zip"}));
  // Builds the same 648 bytes as HTML in the Python program: 3 + 40 * 16 + 5. The two have to be
  // changed together.
  const std::string html = "<p>" + [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "checked content ";
    return s;
  }() + "</p>\n";
  struct Case {
    std::string path;
    long want_status;
    std::string want_body;  // the entry, or the error message without its line feed
    bool prefix = false;    // the message continues with a decimal offset
  };
  // A stored CRC-32 of 0 passes, while one flipped bit does not. /short has 5 bytes taken from its
  // compressed size, so 19 of the 24 promised bytes can be read and the data ends early. /long has
  // them taken from its uncompressed size, so 34 bytes arrive where 29 are announced. /cut.html
  // gets half of its deflate stream. The local header offset of /beyond.html points 4096 bytes
  // past the end of the file.
  const Case cases[] = {
      {"/ok.html", 200, html},
      {"/zero-crc.html", 200, html},
      {"/crc.html", 500, "zip: checksum error"},
      {"/descriptor.html", 500, "zip: checksum error"},
      {"/method.html", 500, "zip: unsupported compression algorithm"},
      {"/signature.html", 500, "zip: not a valid zip file"},
      {"/beyond.html", 500, "EOF"},
      {"/short", 500, "unexpected EOF"},
      {"/long", 500, "zip: not a valid zip file"},
      {"/cut.html", 500, "unexpected EOF"},
      {"/corrupt.html", 500, "flate: corrupt input before offset ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = Get(c.path);
    if (c.want_status == 200) {
      expectEntry(r, kHtml, c.want_body);
    } else if (!c.prefix) {
      expectError(r, c.want_status, c.want_body);
    } else {
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, c.want_status);
      EXPECT_EQ(r.Header("Content-Type"), kText);
      ASSERT_TRUE(r.body.starts_with(c.want_body)) << r.body;
      const std::string_view rest = std::string_view(r.body).substr(c.want_body.size());
      // After the prefix there must be at least one digit and then the line feed that ends the
      // body. With "12\n" the first non-digit is at 2, which is size - 1, and it passes; with
      // "1x\n" it is at 1 and fails.
      EXPECT_TRUE(rest.size() >= 2 && rest.back() == '\n' &&
                  rest.find_first_not_of("0123456789") == rest.size() - 1)
          << r.body;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Roots: names in capitals, comments, missing files, directories and files that are not
// archives, and end records that do not add up. Each case starts its own server.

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
  makeArchives(kRootsProgram, WorkDir());
  MakeDir(WorkDir() / "folder.zip");
  const std::string gone = (WorkDir() / "nowhere" / "gone.zip").string();
  const std::string invalid = "zip: not a valid zip file";
  struct Case {
    std::string root;
    std::vector<std::string> want;  // the index page, or the acceptable error messages
    long want_status = 500;
  };
  // DOCS.ZIP shows that the extension may be in capitals, and long-comment.zip has 60,000 bytes of
  // comment behind the end record that must be found. An archive without entries is valid, hence a
  // 404 and not a 500. The patched end records claim a directory 100 bytes longer than the file, a
  // comment of 100 bytes, and 4 or 2 entries instead of 3.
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
    // Starting succeeds for every root, even one that does not exist, because the archive's state
    // is reported by the requests.
    ASSERT_TRUE(Start({"-d", c.root}));
    // An empty list of messages marks a root that must be served.
    if (c.want.empty()) {
      expectEntry(Get("/"), kHtml, kHome);
      expectEntry(Get("/a.html"), kHtml, "<p>a</p>\n");
      expectError(Get("/nothing/here.html"), 404, "404 page not found");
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
      // Two messages are acceptable for a wrong count, so the body has to equal one of them.
      for (const std::string& message : c.want) known = known || r.body == message + "\n";
      EXPECT_TRUE(known) << r.body;
    }
  }
}

TEST_F(ZipRootTest, ReplacingTheArchiveTakesEffectAtTheNextRequest) {
  makeArchives(R"py(
save(build([('index.html', b'<p>one</p>\n')]), 'one.zip')
save(build([('index.html', b'<p>two</p>\n'), ('new.html', b'<p>new</p>\n')]), 'two.zip')
)py",
               WorkDir());
  const fs::path root = WorkDir() / "site.zip";
  // The root is a copy, because one.zip is needed again for the last step.
  fs::copy_file(WorkDir() / "one.zip", root);
  ASSERT_TRUE(Start({"-d", "site.zip"}));
  expectEntry(Get("/"), kHtml, "<p>one</p>\n");
  expectError(Get("/new.html"), 404, "404 page not found");

  fs::copy_file(WorkDir() / "two.zip", WorkDir() / "site.zip.new");
  // The copy was finished under another name first; renaming it within the directory replaces the
  // root in one step.
  fs::rename(WorkDir() / "site.zip.new", root);
  expectEntry(Get("/"), kHtml, "<p>two</p>\n");
  expectEntry(Get("/new.html"), kHtml, "<p>new</p>\n");

  fs::remove(root);
  // From here on the root is broken twice and then restored, all under the same server, so an
  // earlier good archive may not be served from memory and an error may not stick.
  expectError(Get("/"), 500, "open site.zip: no such file or directory");

  WriteFile(root, "no longer an archive\n");
  expectError(Get("/"), 500, "zip: not a valid zip file");

  // Overwritten in place rather than replaced.
  fs::copy_file(WorkDir() / "one.zip", root, fs::copy_options::overwrite_existing);
  expectEntry(Get("/"), kHtml, "<p>one</p>\n");
}

// There are 65,546 files under f/ plus index.html, 65,547 in all, and 65,547 & 0xFFFF is 11. In
// wrapped.zip the end record thus announces 11 entries for a directory that holds them all. Its
// position changes when the ZIP64 records are cut out, so it is looked up again before the patch.
TEST_F(ZipRootTest, EntryCountsBeyond65535) {
  // Python writes ZIP64 end records once there are more than 65,535 entries; the second
  // archive drops them and keeps only the 16-bit counts of the plain end record.
  makeArchives(R"py(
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
    // index.html is stored last and f/65545 just before it, so both are lost if reading stops
    // after 11 entries.
    expectEntry(Get("/"), kHtml, "<p>many</p>\n");
    expectEntry(Get("/f/65545"), kText, "");
    expectError(Get("/f/65546"), 404, "404 page not found");
  }
}

// Connects to `port`, sends `request`, waits at most 5 s for the first bytes of the answer
// and then resets the connection. Returns whether any bytes arrived.
bool resetAfterFirstBytes(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A small receive window keeps the server's write from finishing before the reset.
  const int window = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool got = false;
  // The steps are chained so that a failed connect or a short send leaves got false, and the
  // socket is still closed below. MSG_NOSIGNAL keeps a closed peer from ending the test process
  // with SIGPIPE.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    // Readiness alone proves nothing, since a closed connection is ready too; recv has to return
    // at least one byte.
    got = ::poll(&p, 1, 5000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  // With lingering on and a time of 0, close sends a reset and does not end the connection in the
  // normal way. The server then meets an error in the middle of the body.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return got;
}

class ZipClientTest : public ServerTest {};

// The entry has to be much larger than what the connection can buffer. At 32 << 20 = 33,554,432
// bytes the server cannot have handed over the whole body when the client resets after its first
// read.
TEST_F(ZipClientTest, AFailedBodyWriteIsLoggedAndServingGoesOn) {
  makeArchives(R"py(
save(build([('index.html', b'<p>still here</p>\n'), ('zeros.bin', bytes(32 << 20))]), 'big.zip')
)py",
               WorkDir());
  ASSERT_TRUE(Start({"-d", "big.zip"}));
  ASSERT_TRUE(resetAfterFirstBytes(Port(), "GET /zeros.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto deadline = Clock::now() + 5s;
  std::vector<std::string> lines;
  // The failed write is logged some time after the reset, so the loop looks again every 20 ms and
  // gives up after 5 s. It stops at two lines, the route and the error.
  while (Clock::now() < deadline) {
    lines = StderrLines();
    if (lines.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(lines.size(), 2u) << Stderr();
  EXPECT_TRUE(HasLogPrefix(lines[1])) << lines[1];
  const std::string_view message = LogMessage(lines[1]);
  // The message must go on after the comma, but the reason itself is left open.
  EXPECT_TRUE(message.starts_with("Error writing response, ") &&
              message.size() > std::string_view("Error writing response, ").size())
      << message;
  // One client's reset must not stop the server for the next one.
  expectEntry(Get("/"), kHtml, "<p>still here</p>\n");
}

// ---------------------------------------------------------------------------------------
// The same tree archived by each producer is served byte for byte.

// Returns `n` bytes that deflate cannot shrink, the same on every run.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  // The fixed start value makes the bytes the same on each run. It must not be 0, because shifts
  // and XORs of 0 stay 0.
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    // Each of the three steps can be undone, so a state other than 0 never turns into 0 and the
    // sequence does not get stuck.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// The page comes to 48,406 bytes, far over kResponseBuffer, and its repeated text compresses well.
// That makes it a real test of inflating and of sending without a length.
std::string bigPage() {
  std::string out = "<!doctype html>\n";
  for (int i = 0; i < 1500; ++i) out += "<p>line " + std::to_string(i) + " of the big page</p>\n";
  return out;
}

struct Producer {
  std::string name;
  std::string tool;
  std::vector<std::string> argv;  // run in the tree; writes ../out.zip (python: the program)
  std::string want_traits;        // traits it must show; "-trait" must be absent
};

// GoogleTest finds this overload through the namespace of Producer and prints the name in place of
// the raw bytes of the struct.
void PrintTo(const Producer& p, std::ostream* os) { *os << p.name; }

// ServerTest already brings the test base class, so just the parameter interface is added to it.
class ZipProducerTest : public ServerTest, public ::testing::WithParamInterface<Producer> {};

// Writes a small tree, lets the producer pack it, and checks that the archive has the features it
// was chosen for before any request is sent. Without that check a tool that ignored an option
// would leave its case passing without testing anything.
TEST_P(ZipProducerTest, ServesTheTree) {
  const Producer& p = GetParam();
  if (!HaveTool(p.tool)) GTEST_SKIP() << p.tool << " is not installed (make deps installs it)";
  // Python is needed for every producer, because it also describes the finished archive.
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed (make deps installs it)";

  const fs::path tree = WorkDir() / "tree";
  const std::string big = bigPage();
  // 3000 bytes are over kResponseBuffer, so this entry goes out without a length too.
  const std::string bin = noise(3000);
  WriteFile(tree / "index.html", kHome);
  WriteFile(tree / "sub" / "index.html", kSub);
  WriteFile(tree / "big.html", big);
  WriteFile(tree / "notes" / "README", "Plain words.\n");
  WriteFile(tree / "empty", "");
  WriteFile(tree / "noise.bin", bin);

  // For Python the single argument is the program text itself; for the other tools the list is a
  // command line. Both run inside the tree, so ../out.zip ends up beside it in the working
  // directory.
  const ToolRun made =
      p.tool == "python3" ? RunZipPython(p.argv.front(), tree) : RunTool(p.argv, tree);
  ASSERT_TRUE(made.ok()) << p.tool << " ended with " << made.status << ":\n" << made.output;
  const ToolRun traits =
      RunZipPython("print(describe(sys.argv[1]))", WorkDir(), {(WorkDir() / "out.zip").string()});
  ASSERT_TRUE(traits.ok()) << traits.output;
  // The blanks on both sides let each trait be found as a whole word, also at the start and end of
  // the line.
  const std::string have = " " + traits.output.substr(0, traits.output.find('\n')) + " ";
  std::string_view want = p.want_traits;
  // Takes one word off the front per round. From "store -deflate" the first round takes "store"
  // and leaves "-deflate"; the second finds no blank, takes the rest and ends the loop. Traits
  // that are not listed are not checked.
  while (!want.empty()) {
    const std::size_t blank = want.find(' ');
    std::string_view trait = want.substr(0, blank);
    want = blank == std::string_view::npos ? std::string_view{} : want.substr(blank + 1);
    const bool absent = trait.starts_with('-');
    if (absent) trait.remove_prefix(1);
    // The comparison covers both directions: a trait that is not found is right exactly when it
    // was marked with "-".
    EXPECT_EQ(have.find(" " + std::string(trait) + " ") == std::string::npos, absent)
        << "archive traits:" << have << "; want " << (absent ? "no " : "") << trait;
  }

  ASSERT_TRUE(Start({"-d", "out.zip"}));
  struct Case {
    std::string path;
    std::string_view want_type;  // empty: not checked
    std::string want_body;
  };
  // The random bytes of /noise.bin have no type worth fixing here, so just the content is
  // compared. Directories, the empty file and the name without an extension have to come out the
  // same whatever tool made the archive.
  const Case cases[] = {
      {"/", kHtml, std::string(kHome)},
      {"/sub", kHtml, std::string(kSub)},
      {"/sub/", kHtml, std::string(kSub)},
      {"/big.html", kHtml, big},
      {"/notes/README", kText, "Plain words.\n"},
      {"/empty", kText, ""},
      {"/noise.bin", {}, bin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = Get(c.path);
    expectEntry(r, c.want_type, c.want_body);
  }
  expectError(Get("/missing.html"), 404, "404 page not found");
}

std::vector<Producer> producers() {
  // Makes the one-element list that the test hands to Python as a program; the mode selects how
  // write_tree packs.
  auto tree = [](std::string_view mode) {
    return std::vector<std::string>{"write_tree('.', '../out.zip', '" + std::string(mode) + "')"};
  };
  // The rows pair each tool with options that change the archive's layout: stored or deflated
  // data, data descriptors, ZIP64 records, no directory entries. The self-extractor puts a
  // two-line shell script before a finished archive and then lets zip -A correct the offsets, so
  // the archive does not start at byte 0.
  return {
      {"InfoZipDeflate",
       "zip",
       {"zip", "-q", "-r", "../out.zip", "."},
       "deflate dirs -descriptor -zip64"},
      {"InfoZipStored", "zip", {"zip", "-q", "-0", "-r", "../out.zip", "."}, "store -deflate"},
      {"InfoZipDescriptors",
       "zip",
       {"zip", "-q", "-fd", "-r", "../out.zip", "."},
       "deflate descriptor"},
      {"InfoZipZip64", "zip", {"zip", "-q", "-fz", "-r", "../out.zip", "."}, "deflate zip64"},
      {"InfoZipNoDirectoryEntries",
       "zip",
       {"zip", "-q", "-D", "-r", "../out.zip", "."},
       "deflate -dirs"},
      {"InfoZipSelfExtractor",
       "zip",
       {"sh", "-c",
        "zip -q -r ../plain.zip . && { printf '#!/bin/sh\\nexit 0\\n'; cat ../plain.zip; } "
        "> ../out.zip && zip -q -A ../out.zip"},
       "deflate prefix"},
      {"PythonDeflate", "python3", tree("deflate"), "deflate dirs -descriptor -zip64"},
      {"PythonStored", "python3", tree("store"), "store -deflate"},
      {"PythonForcedZip64", "python3", tree("zip64"), "deflate zip64 -descriptor"},
      {"PythonStreamed", "python3", tree("stream"), "deflate descriptor -zip64"},
      {"PythonStreamedZip64", "python3", tree("stream-zip64"), "deflate descriptor zip64"},
      {"BsdtarDeflate",
       "bsdtar",
       {"bsdtar", "--format", "zip", "-cf", "../out.zip", "."},
       "deflate descriptor"},
      {"BsdtarStored",
       "bsdtar",
       {"bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", "../out.zip",
        "."},
       "store descriptor -deflate"},
      {"SevenZipDeflate", "7z", {"7z", "a", "-tzip", "-bd", "../out.zip", "."}, "deflate"},
      {"SevenZipStored",
       "7z",
       {"7z", "a", "-tzip", "-bd", "-mx0", "../out.zip", "."},
       "store -deflate"},
  };
}

// The producer's name becomes part of the test's name, so names have to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Producers, ZipProducerTest, ::testing::ValuesIn(producers()),
                         [](const ::testing::TestParamInfo<Producer>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------

class ZipMethodTest : public ServerTest {};

// The archive as such is sound, so the refusal has to come from the one entry whose method is not
// supported, while the empty file next to it is still served.
TEST_F(ZipMethodTest, OtherCompressionMethodsAreRefusedPerEntry) {
  for (const char* tool : {"zip", "7z"}) {
    // All makers run in one test, so a missing tool skips the whole test.
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (make deps installs it)";
  }
  const fs::path tree = WorkDir() / "tree";
  WriteFile(tree / "big.html", bigPage());
  WriteFile(tree / "empty", "");
  const std::vector<std::string> makers[] = {
      {"zip", "-q", "-Z", "bzip2", "../out.zip", "big.html", "empty"},
      {"7z", "a", "-tzip", "-bd", "-mm=BZip2", "../out.zip", "big.html", "empty"},
      {"7z", "a", "-tzip", "-bd", "-mm=Deflate64", "../out.zip", "big.html", "empty"},
  };
  for (const std::vector<std::string>& argv : makers) {
    // The last three arguments are the archive and the two files, so the fourth from the end names
    // the method: bzip2 for zip, -mm=BZip2 or -mm=Deflate64 for 7z. A new maker has to keep that
    // layout.
    SCOPED_TRACE(argv[0] + " " + argv[argv.size() - 4]);
    // Both tools update an archive that already exists, so the one from the round before has to go
    // first. In the first round there is nothing to remove, which is not an error.
    fs::remove(WorkDir() / "out.zip");
    const ToolRun made = RunTool(argv, tree);
    ASSERT_TRUE(made.ok()) << made.output;
    ASSERT_TRUE(Start({"-d", "out.zip"}));
    expectError(Get("/big.html"), 500, "zip: unsupported compression algorithm");
    expectEntry(Get("/empty"), kText, "");
  }
}

}  // namespace
}  // namespace e2e
