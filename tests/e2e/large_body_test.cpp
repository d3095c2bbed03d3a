// Bodies too large to hold in memory per response: ZIP entries above the staging
// threshold (1 MiB) and listings of directories with thousands of entries, which the
// server builds on its work pool and stages in a temporary file. The sizes are just above
// the thresholds, so that the cases stay fast.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "e2e/harness.h"
#include "e2e/load_tools.h"
#include "e2e/scoped_tmpdir.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Entries of about 1 MiB (stored and deflated, inflated whole) and 18 MB (deflated,
// inflated piece by piece), whole and with a damaged CRC-32, each beside its source file
// "NAME.src". The argument, "1" or "2", marks the version of the largest entry.
constexpr std::string_view kLargeProgram = R"py(
import random, sys
version = sys.argv[2].encode()
rnd = random.Random(7)
stored = rnd.randbytes((1 << 20) + 4097)
page = b'<!doctype html>\n' + b''.join(b'<p>%07d: a line of a large page</p>\n' % i
                                       for i in range(45000))
huge = b''.join(b'%s %08d\n' % (version, i) for i in range(1800000))
entries = [('stored.bin', stored, 0), ('page.html', page), ('huge.txt', huge),
           ('damaged.bin', stored, 0), ('damaged.html', page), ('damaged.txt', huge)]
b = build(entries)
for name in ('damaged.bin', 'damaged.html', 'damaged.txt'):
    c = central(b, name)
    put32(b, c + 16, u32(b, c + 16) ^ 1)
save(b, sys.argv[1])
for name, data in (('stored.bin', stored), ('page.html', page), ('huge.txt', huge)):
    save(data, name + '.src')
)py";

// Sends `request` with "Connection: close" and parses all that arrives until the close.
std::optional<RawResponse> exchange(int port, const std::string& request, bool head = false) {
  RawConn conn(port);
  if (!conn.connected()) return std::nullopt;
  if (!conn.Send(request + "\r\nHost: localhost\r\nConnection: close\r\n\r\n")) {
    return std::nullopt;
  }
  if (!conn.WaitClosed(30s)) return std::nullopt;
  return ParseResponse(conn.buffer(), head);
}

class LargeBodyTest : public ServerTest {
 protected:
  // Checks every large entry, with each framing, and the damaged ones; with
  // `above_memory_staging`, only the entries too large to be staged in memory (huge.txt
  // and its damaged copy), the ones that need the staging directory.
  void expectLargeEntries(bool above_memory_staging = false) {
    struct Case {
      std::string request;
      std::string source;  // empty for HEAD
      Framing want_framing;
      std::string_view want_type;
    };
    const Case cases[] = {
        {"GET /stored.bin HTTP/1.1", "stored.bin.src", Framing::kChunked,
         "application/octet-stream"},
        {"GET /page.html HTTP/1.1", "page.html.src", Framing::kChunked, "text/html; charset=utf-8"},
        {"GET /huge.txt HTTP/1.0", "huge.txt.src", Framing::kClose, "text/plain; charset=utf-8"},
        {"HEAD /huge.txt HTTP/1.1", "", Framing::kNone, "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
      if (above_memory_staging && c.source != "huge.txt.src") continue;
      SCOPED_TRACE(c.request);
      const bool head = c.source.empty();
      const std::optional<RawResponse> r = exchange(Port(), c.request, head);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->framing, c.want_framing);
      EXPECT_EQ(r->Header("Content-Type"), c.want_type);
      EXPECT_FALSE(r->Has("Content-Length"));
      if (head) {
        EXPECT_EQ(r->body, "");
      } else {
        EXPECT_TRUE(r->body == ReadFile(WorkDir() / c.source)) << "body differs";
      }
    }
    for (const std::string_view name : {"/damaged.bin", "/damaged.html", "/damaged.txt"}) {
      if (above_memory_staging && name != "/damaged.txt") continue;
      SCOPED_TRACE(name);
      RawConn conn(Port());
      ASSERT_TRUE(conn.connected());
      ASSERT_TRUE(conn.Send("GET " + std::string(name) +
                            " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
      ASSERT_TRUE(conn.WaitClosed(30s));
      const std::optional<RawResponse> r = ParseResponse(conn.buffer());
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->body, "zip: checksum error\n");
      // The error reply is all that was sent: no part of the entry before or after it.
      EXPECT_TRUE(conn.buffer().ends_with("\r\n\r\nzip: checksum error\n")) << conn.buffer().size();
    }
  }
};

TEST_F(LargeBodyTest, EntriesAboveTheStagingThresholdAreSentWholeOrNotAtAll) {
  MakeArchives(kLargeProgram, WorkDir(), {"large.zip", "1"});
  ASSERT_TRUE(Start({"-d", "large.zip"}));
  expectLargeEntries();
}

TEST_F(LargeBodyTest, WithoutAUsableStagingDirectoryEntriesAreHeldInMemory) {
  MakeArchives(kLargeProgram, WorkDir(), {"large.zip", "1"});
  WriteFile(WorkDir() / "plain-file", "not a directory\n");
  for (const std::string dir : {"missing-dir", "plain-file"}) {
    SCOPED_TRACE(dir);
    const ScopedTmpDir tmp((WorkDir() / dir).string());
    ASSERT_TRUE(Start({"-d", "large.zip"}));
    expectLargeEntries(/*above_memory_staging=*/true);
  }
}

TEST_F(LargeBodyTest, AnArchiveReplacedOrRewrittenDuringATransferIsSentAsItWas) {
  MakeArchives(kLargeProgram, WorkDir(), {"v1.zip", "1"});
  const std::string v1 = ReadFile(WorkDir() / "huge.txt.src");
  MakeArchives(kLargeProgram, WorkDir(), {"v2.zip", "2"});
  fs::copy_file(WorkDir() / "v1.zip", WorkDir() / "site.zip");
  ASSERT_TRUE(Start({"-d", "site.zip"}));
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "replaced");
    fs::copy_file(WorkDir() / "v1.zip", WorkDir() / "site.zip",
                  fs::copy_options::overwrite_existing);
    RawConn conn(Port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(
        conn.Send("GET /huge.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    // The body has begun, and it is far larger than what the sockets can buffer.
    ASSERT_TRUE(conn.ReadUntil([](std::string_view got) { return got.size() > 4096; }, 10s));
    PutOver(WorkDir() / "v2.zip", WorkDir() / "site.zip", in_place);
    ASSERT_TRUE(conn.WaitClosed(30s));
    const std::optional<RawResponse> r = ParseResponse(conn.buffer());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == v1) << "body differs from the first version";
  }
}

TEST_F(LargeBodyTest, ListingsOfThousandsOfEntriesAreSentWhole) {
  // Long names make a body of over 2 MB from 5,000 entries, above both thresholds.
  const fs::path dir = WorkDir() / "site" / "many";
  MakeDir(dir);
  std::string want =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (int i = 0; i < 5000; ++i) {
    std::string name = std::to_string(100000 + i) + std::string(200, 'n') + ".txt";
    WriteFile(dir / name, "");
    want += "<a href=\"" + name + "\">" + name + "</a>\n";
  }
  want += "</pre>\n";
  ASSERT_TRUE(Start({"-d", "site"}));
  for (const std::string request : {"GET /many/ HTTP/1.1", "GET /many/ HTTP/1.0"}) {
    SCOPED_TRACE(request);
    const std::optional<RawResponse> r = exchange(Port(), request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(r->body == want) << "listing differs; " << r->body.size() << " bytes";
  }
}

}  // namespace
}  // namespace e2e
