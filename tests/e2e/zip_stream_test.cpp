// Archive entries that go out as their clients read them: entries far larger than any
// room to stage them, archives that declare sizes their data does not hold, archives
// rewritten under a body, and many clients that hold entries without reading them. The
// bounds are checked from outside, in the process's own figures under /proc.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_tools.h"
#include "e2e/scoped_tmpdir.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A client that reads a whole response off a raw connection without keeping its body: it
// counts the body's bytes, chunked or not, and notes whether every one was zero and how
// the connection ended.
struct Counted {
  int status = 0;
  uint64_t bytes = 0;
  bool zeros = true;
  bool whole = false;  // the framing came to its end: the last chunk, or the close
  bool reset = false;  // the connection was reset rather than closed
};

// Takes the data of a chunked body out of a buffer as the bytes arrive.
class ChunkedBody {
 public:
  // Hands the chunk data at the front of `buf` to `take` and erases what it used, up to
  // where `buf` ends inside a chunk's size line or its closing line feed. Returns true
  // at the last chunk, with `buf` holding what follows it.
  bool Take(std::string& buf, const std::function<void(std::string_view)>& take) {
    for (;;) {
      if (in_chunk_) {
        const size_t n = std::min<uint64_t>(left_, buf.size());
        take(std::string_view(buf).substr(0, n));
        buf.erase(0, n);
        left_ -= n;
        if (left_ > 0 || buf.size() < 2) return false;
        buf.erase(0, 2);
        in_chunk_ = false;
        continue;
      }
      const size_t eol = buf.find("\r\n");
      if (eol == std::string::npos) return false;
      left_ = std::stoull(buf.substr(0, eol), nullptr, 16);
      buf.erase(0, eol + 2);
      if (left_ == 0) return true;
      in_chunk_ = true;
    }
  }

 private:
  uint64_t left_ = 0;  // of the chunk being read
  bool in_chunk_ = false;
};

Counted countBody(int port, std::string_view path, bool http10 = false) {
  Counted c;
  RawConn conn(port);
  const std::string version = http10 ? "HTTP/1.0" : "HTTP/1.1";
  if (!conn.connected() || !conn.Send("GET " + std::string(path) + " " + version +
                                      "\r\nHost: localhost\r\nConnection: close\r\n\r\n")) {
    return c;
  }
  // Checking 3 GiB may take the server some seconds on a loaded machine.
  if (!conn.ReadUntil([](std::string_view got) { return got.contains("\r\n\r\n"); }, 60s)) {
    return c;
  }
  std::string& buf = conn.buffer();
  const size_t head_end = buf.find("\r\n\r\n") + 4;
  const std::string head = buf.substr(0, head_end);
  buf.erase(0, head_end);
  c.status = std::atoi(head.c_str() + 9);
  const bool chunked = head.contains("Transfer-Encoding: chunked");
  ChunkedBody chunks;
  const auto take = [&](std::string_view data) {
    c.bytes += data.size();
    if (c.zeros && data.find_first_not_of('\0') != std::string_view::npos) c.zeros = false;
  };
  for (;;) {
    if (!chunked) {
      take(buf);
      buf.clear();
    } else if (chunks.Take(buf, take)) {
      c.whole = buf.starts_with("\r\n");
      return c;
    }
    if (!conn.ReadSome(60s)) break;
  }
  c.reset = !conn.peer_closed() || errno == ECONNRESET;
  if (!chunked) c.whole = !c.reset;
  return c;
}

class ZipStreamTest : public ServerTest {
 protected:
  ZipStreamTest() { LimitCpus(2); }

  // Writes the archives that `program` describes, after the writer's helpers.
  void makeArchives(std::string_view program) {
    MakeArchives(std::string(kZipWriterPython) + std::string(program), WorkDir());
  }
};

TEST_F(ZipStreamTest, EntriesFarLargerThanAnyRoomAreServedWhole) {
  makeArchives(R"py(
write('huge.zip', [stored_zeros('stored.bin', 3 << 30), deflated_zeros('deflated.bin', 1536)])
)py");
  const SmallTmpfs tmpfs(WorkDir() / "tmpfs", "64m");
  std::vector<std::string> tmpdirs = {(WorkDir() / "missing").string()};
  if (tmpfs.Mounted()) tmpdirs.push_back((WorkDir() / "tmpfs").string());
  for (const std::string& dir : tmpdirs) {
    SCOPED_TRACE(dir);
    const ScopedTmpDir tmp(dir);
    ASSERT_TRUE(Start({"-d", "huge.zip"}));
    struct Case {
      std::string_view path;
      uint64_t size;
      long most_growth_kib;
    };
    for (const Case& want : {Case{"/stored.bin", uint64_t{3} << 30, 64 << 10},
                             Case{"/deflated.bin", uint64_t{1536} << 20, 96 << 10}}) {
      SCOPED_TRACE(want.path);
      // A stored entry is never staged: the directory changes nothing for it.
      if (want.path == "/stored.bin" && dir != tmpdirs.front()) continue;
      const long before = peakKiB(Pid());
      const Counted c = countBody(Port(), want.path);
      EXPECT_EQ(c.status, 200);
      EXPECT_EQ(c.bytes, want.size);
      EXPECT_TRUE(c.zeros);
      EXPECT_TRUE(c.whole);
      EXPECT_LT(peakKiB(Pid()) - before, want.most_growth_kib);
    }
    Interrupt();
    EXPECT_EQ(Wait(10s), 0);
  }
}

TEST_F(ZipStreamTest, DeclaredSizesThatTheDataDoesNotHoldGetTheReadersError) {
  makeArchives(R"py(
page = b'<!doctype html><p>' + b'a small page ' * 40 + b'</p>\n'
write('lie.zip', [deflated('fffffffe.html', page, 0xFFFFFFFE),
                  deflated('ffffffff.html', page, 0xFFFFFFFF),
                  deflated('zip64max.html', page, 0xFFFFFFFFFFFFFFFF),
                  deflated('fine.html', page)])
)py");
  ASSERT_TRUE(Start({"-d", "lie.zip"}));
  for (const std::string_view path : {"/fffffffe.html", "/ffffffff.html", "/zip64max.html"}) {
    SCOPED_TRACE(path);
    const Response r = Get(path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "unexpected EOF\n");
  }
  EXPECT_EQ(Get("/fine.html").status, 200);
}

TEST_F(ZipStreamTest, AnArchiveRewrittenUnderAStreamedBodyEndsItShort) {
  // Entries above the staging memory's blocks, with no staging directory: both go out
  // straight from the archive.
  makeArchives(R"py(
for v in ('1', '2'):
    write('v%s.zip' % v, [stored('stored.txt', text(48 << 20, int(v))),
                          deflated('deflated.txt', text(24 << 20, int(v)))])
)py");
  fs::copy_file(WorkDir() / "v1.zip", WorkDir() / "site.zip");
  const ScopedTmpDir tmp((WorkDir() / "missing").string());
  ASSERT_TRUE(Start({"-d", "site.zip"}));
  struct Case {
    std::string_view path;
    bool http10;
    bool in_place;  // rewritten in place, else replaced by a rename
  };
  for (const Case& c : {Case{"/stored.txt", false, true}, Case{"/stored.txt", true, true},
                        Case{"/deflated.txt", false, true}, Case{"/deflated.txt", true, true},
                        Case{"/stored.txt", false, false}, Case{"/deflated.txt", false, false}}) {
    SCOPED_TRACE(std::string(c.path) + (c.http10 ? " HTTP/1.0" : " HTTP/1.1") +
                 (c.in_place ? " rewritten in place" : " replaced"));
    fs::copy_file(WorkDir() / "v1.zip", WorkDir() / "site.zip",
                  fs::copy_options::overwrite_existing);
    RawConn conn(Port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send("GET " + std::string(c.path) + (c.http10 ? " HTTP/1.0" : " HTTP/1.1") +
                          "\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    // The body has begun, and it is far larger than what the sockets can buffer.
    ASSERT_TRUE(conn.ReadUntil([](std::string_view got) { return got.size() > 4096; }, 10s));
    PutOver(WorkDir() / "v2.zip", WorkDir() / "site.zip", c.in_place);
    errno = 0;
    const bool closed = conn.WaitClosed(30s);
    const bool reset = errno == ECONNRESET;
    const std::optional<RawResponse> r = ParseResponse(conn.buffer());
    if (c.in_place) {
      // Never a complete wrong body: the chunked body lacks its last chunk, and the one
      // delimited by the close ends in a reset.
      EXPECT_TRUE(c.http10 ? reset : !r.has_value()) << "closed " << closed;
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body.size(), c.path == "/stored.txt" ? 48U << 20 : 24U << 20);
    }
  }
}

TEST_F(ZipStreamTest, ClientsThatDoNotReadLeaveLargeEntriesToOthers) {
  makeArchives(R"py(
write('many.zip', [deflated('big%d.txt' % i, text(20 << 20, i)) for i in range(5)])
)py");
  MakeDir(WorkDir() / "tmp");
  for (const std::string_view dir : {"tmp", "missing"}) {
    SCOPED_TRACE(dir);
    const ScopedTmpDir tmp((WorkDir() / dir).string());
    ASSERT_TRUE(Start({"-d", "many.zip"}));
    std::vector<std::unique_ptr<Stalled>> stalled;
    for (int i = 0; i < 14; ++i) {
      stalled.push_back(std::make_unique<Stalled>(Port(), "/big0.txt"));
      ASSERT_EQ(stalled.back()->Status(), 200) << "client " << i;
    }
    for (int i = 1; i < 5; ++i) {
      const std::string path = "/big" + std::to_string(i) + ".txt";
      SCOPED_TRACE(path);
      const auto start = Clock::now();
      const Counted c = countBody(Port(), path);
      EXPECT_EQ(c.status, 200);
      EXPECT_EQ(c.bytes, 20U << 20);
      EXPECT_TRUE(c.whole);
      // About 0.2 s each on a quiet machine; the bound only keeps a loaded one from failing.
      EXPECT_LT(Clock::now() - start, 30s);
    }
    Interrupt();
    stalled.clear();
    EXPECT_EQ(Wait(10s), 0);
  }
}

TEST_F(ZipStreamTest, ThousandsOfClientsThatDoNotReadHoldBoundedMemory) {
  makeArchives(R"py(
write('mib.zip', [deflated('page.txt', text(1 << 20, 7)),
                  deflated('small.html', b'<!doctype html><p>a small page</p>\n')])
)py");
  MakeDir(WorkDir() / "tmp");
  const ScopedTmpDir tmp((WorkDir() / "tmp").string());
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 4000) GTEST_SKIP() << "needs 4,000 descriptors";
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_TRUE(Start({"-d", "mib.zip"}));
  const long start = rssKiB(Pid());
  std::vector<std::unique_ptr<Stalled>> stalled;
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    stalled.push_back(std::make_unique<Stalled>(Port(), "/page.txt"));
    const int status = stalled.back()->Status();
    ASSERT_TRUE(status == 200 || status == 503) << status;
    answered += status == 200 ? 1 : 0;
  }
  // Under AddressSanitizer freed memory waits in its quarantine, so the size says nothing
  // there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rssKiB(Pid()) - start, 256 << 10);
#else
  (void)start;
#endif
  EXPECT_GE(answered, 1000);
  const Response r = Get("/small.html");
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace e2e
