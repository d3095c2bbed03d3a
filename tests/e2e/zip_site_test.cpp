// A ZIP root through the real binary: one archive that holds every kind of entry a request
// can meet (directories and their index pages, stored names that need cleaning, duplicates,
// content types, framing), and a client that goes away while an entry is sent.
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
#include "e2e/zip_answers.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// One archive that holds every kind of entry a request can meet.

constexpr std::string_view kSub = "<p>sub</p>\n";
// The archive has no "implied/" entry, so this page's directory exists only through the name of
// the file in it.
constexpr std::string_view kImplied = "<p>implied</p>\n";

// The order of the entries matters: for equal names the first copy decides, and "dirfirst" and
// "filefirst" differ only in whether the directory or the file comes first. The tuples with five
// fields add a compression method, a host system and external attributes, so "unixdir" and
// "dosdir" are marked as directories without a trailing slash in their names. The two pages of
// dots lie on either side of the 2048-byte limit for a Content-Length.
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
  // Runs before each test, so the test that renames the archive does not take it from the others.
  // The file name reaches the Python program as sys.argv[1]. Starting the server is left to the
  // tests, because their arguments differ.
  void SetUp() override { MakeArchives(kSiteProgram, WorkDir(), {"docs.zip"}); }
};

TEST_F(ZipSiteTest, RequestsFindEntriesDirectoriesAndErrors) {
  ASSERT_TRUE(Start({"-d", "docs.zip"}));
  using Case = AnswerCase;
  // Has to hold the same bytes as PNG in the Python program.
  const std::string png(kPng);
  const std::string nf = "404 page not found";
  // Cleaning applies to stored names, not to requests. The stored "./a//b/../c.html" becomes
  // "a/c.html" and "../x.html" becomes "x.html", but a request for "/a/%2e%2e/b" is refused with
  // its decoded name in the message. Likewise the stored backslash in "win\\a.html" turns into a
  // slash, while "%5C" in a request stays a backslash and finds nothing.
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
  // The lambda is needed because Get is a member function and ExpectAnswers passes its callable
  // nothing but the path.
  ExpectAnswers([this](std::string_view path) { return Get(path); }, cases);
}

TEST_F(ZipSiteTest, MethodsQueriesAndRequestHeadersDoNotChangeTheAnswer) {
  ASSERT_TRUE(Start({"-d", "docs.zip"}));
  struct Variant {
    std::string name;
    std::string suffix;  // appended to the path
    GetOptions opts;
  };
  // Each variant sets only the option it is about and leaves the rest at their defaults. The range
  // and conditional headers would lead to a 206 or 304 from a server that honoured them; here the
  // full answer is expected.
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
  // These paths cover an index page, a directory, an image, a chunked body, a 404 and a 500. Each
  // is fetched once with a plain GET, and that answer is the standard for its nine variants.
  for (const char* path : {"/", "/sub", "/logo", "/large.html", "/missing.html", "/dup"}) {
    const Response want = Get(path);
    // Without a good baseline the comparisons below would mean nothing, so a failed transfer ends
    // the test here.
    ASSERT_EQ(want.error, "") << path;
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(path) + " " + v.name);
      const Response r = Get(path + v.suffix, v.opts);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, want.status);
      EXPECT_EQ(r.Header("Content-Type"), want.Header("Content-Type"));
      // HEAD must match in status and type, but it carries no body.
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
  // 2048 bytes still get a Content-Length and 2049 no longer do. HTTP/1.0 has no chunked coding,
  // so there the close marks the end of the body. An empty entry still announces a length of 0.
  const Case cases[] = {
      {"GET /small.html HTTP/1.1", false, 2048, Framing::kLength},
      {"GET /large.html HTTP/1.1", false, 2049, Framing::kChunked},
      {"GET /large.html HTTP/1.0", false, 2049, Framing::kClose},
      {"GET /blank HTTP/1.1", false, 0, Framing::kLength, kText},
      {"HEAD /large.html HTTP/1.1", true, 0, Framing::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The test reads the raw connection because it checks how the body is delimited on the wire.
    RawConn conn(Port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.request + "\r\nHost: localhost\r\n\r\n"));
    // The reader has to be told about HEAD, since the bytes of such an answer do not show that no
    // body follows.
    const std::optional<RawResponse> r = conn.ReadResponse(c.head);
    ASSERT_TRUE(r.has_value()) << conn.buffer();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->framing, c.want_framing);
    EXPECT_EQ(r->body.size(), c.want_size);
    EXPECT_EQ(r->Header("Content-Type"), c.want_type);
    if (c.want_framing == Framing::kLength) {
      EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.want_size));
    }
    // ReadResponse has already taken the head out of the buffer, so whatever is there now is
    // surplus. The result of the read is ignored because running out the 200 ms is the expected
    // outcome.
    if (c.head) {
      // Nothing may follow the head of a HEAD response.
      conn.ReadSome(200ms);
      EXPECT_EQ(conn.buffer(), "");
    }
  }
}

TEST_F(ZipSiteTest, ServedBelowALocationPathFromAConfigurationFile) {
  // The harness points XDG_CONFIG_HOME at "config" beside the working directory.
  const fs::path config = WorkDir().parent_path() / "config" / "tarvo" / "Vondralith";
  // The root is a relative name, and both it and this file must be in place before Start.
  WriteFile(config / "docs.ini", "[docs]\npath=/docs/\nroot=manual.ZIP\n");
  // The upper-case extension checks that the root is recognized as an archive whatever the case of
  // ".zip".
  fs::rename(WorkDir() / "docs.zip", WorkDir() / "manual.ZIP");
  // With no arguments, the location can come only from the configuration file.
  ASSERT_TRUE(Start({}));
  using Case = AnswerCase;
  // The location path is removed before the lookup, so the message for "/docs/a/%2e%2e/b" names
  // "a/../b" without "docs". Nothing is served at "/", hence the 404 for "/index.html".
  const Case cases[] = {
      {"/docs/", 200, kHtml, std::string(kHome)},
      {"/docs/sub", 200, kHtml, std::string(kSub)},
      {"/docs/sub/", 200, kHtml, std::string(kSub)},
      {"/docs/logo", 200, "image/png", std::string(kPng)},
      {"/docs/missing.html", 404, {}, "404 page not found"},
      {"/docs/a/%2e%2e/b", 500, {}, "open a/../b: invalid argument"},
      {"/index.html", 404, {}, "404 page not found"},
  };
  ExpectAnswers([this](std::string_view path) { return Get(path); }, cases);
  // Unlike "/docs/sub", which is answered directly, the location's path without its final slash is
  // redirected, and the query is carried over.
  const Response moved = Get("/docs?v=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/docs/?v=1");
  Interrupt();
  // The log is read after the process has ended, when nothing more can be added to it.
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
  // Error replies are included because their plain-text type has to win over the forced header
  // too.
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
    // The forced value must not be sent beside the right one either.
    EXPECT_EQ(r.headers.count("Content-Type"), 1u);
    EXPECT_EQ(r.Header("X-Extra"), "kept");
  }
}

TEST_F(ZipSiteTest, ConcurrentRequestsEachGetTheirOwnEntry) {
  ASSERT_TRUE(Start({"-d", "docs.zip"}));
  const std::string large(2049, '.');
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The references to locals stay valid because all threads are joined before the test
    // returns.
    clients.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Even and odd threads start with different entries and alternate, so large chunked and
        // small answers overlap: thread 0 begins with large.html, thread 1 with the index page of
        // "sub".
        const bool big = (t + i) % 2 == 0;
        const Response r = Get(big ? "/large.html" : "/sub/");
        EXPECT_EQ(r.status, 200);
        // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of dots.
        EXPECT_TRUE(r.body == (big ? large : std::string(kSub))) << "client " << t << " #" << i;
      }
    });
  }
  // A std::thread destroyed while still joinable terminates the program.
  for (std::thread& c : clients) c.join();
}

TEST_F(ZipSiteTest, LogsOnlyTheRouteAndTheShutdown) {
  ASSERT_TRUE(Start({"-d", "docs.zip"}));
  // Two kinds of success and failure are not enough here: the 500 answers matter most, as none of
  // them may leave a line in the log.
  for (const char* path : {"/", "/missing.html", "/dup", "/sub2", "/a/%2e%2e/b"}) {
    EXPECT_EQ(Get(path).error, "") << path;
  }
  Interrupt();
  EXPECT_EQ(Wait(5s), 0);
  const std::vector<std::string> lines = StderrLines();
  // Stops the test on a wrong count, which also protects the two index accesses below.
  ASSERT_EQ(lines.size(), 2u) << Stderr();
  EXPECT_EQ(LogMessage(lines[0]), R"(Serving "docs.zip" as "/")");
  EXPECT_EQ(LogMessage(lines[1]), "Shutting down");
}

// ---------------------------------------------------------------------------------------
// A client that goes away while an entry is sent.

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
  // The receive buffer is set before connecting because TCP settles its window scaling during the
  // handshake. A partial send counts as a failure.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    // Polling first bounds the wait, as recv alone could block forever on a silent server.
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    // A result of 0 from recv means an orderly close and -1 an error; neither counts as an answer.
    got = ::poll(&p, 1, 5000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  // Lingering with a timeout of zero makes close() drop the connection with a reset instead of the
  // normal shutdown, so the server's next write fails.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return got;
}

// Separate from ZipSiteTest because its test builds an archive of its own and needs no docs.zip.
class ZipClientTest : public ServerTest {};

TEST_F(ZipClientTest, AFailedBodyWriteIsLoggedAndServingGoesOn) {
  MakeArchives(R"py(
save(build([('index.html', b'<p>still here</p>\n'), ('zeros.bin', bytes(32 << 20))]), 'big.zip')
)py",
               WorkDir());
  ASSERT_TRUE(Start({"-d", "big.zip"}));
  // The 32 MiB body is far larger than the client's small receive buffer, so the server is still
  // sending when the reset arrives.
  ASSERT_TRUE(resetAfterFirstBytes(Port(), "GET /zeros.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto deadline = Clock::now() + 5s;
  std::vector<std::string> lines;
  // The server notices the reset some time after the client has closed, so the log is read again
  // until its second line appears; the first one announces the route.
  while (Clock::now() < deadline) {
    lines = StderrLines();
    if (lines.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(lines.size(), 2u) << Stderr();
  EXPECT_TRUE(HasLogPrefix(lines[1])) << lines[1];
  const std::string_view message = LogMessage(lines[1]);
  // The text after the prefix depends on the system error that the write meets, so it only has to
  // be non-empty.
  EXPECT_TRUE(message.starts_with("Error writing response, ") &&
              message.size() > std::string_view("Error writing response, ").size())
      << message;
  // A new request shows that the failed write ended one response and not the server.
  ExpectEntry(Get("/"), kHtml, "<p>still here</p>\n");
}

}  // namespace
}  // namespace e2e
