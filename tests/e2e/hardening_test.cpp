// What a hostile client or file name can try through the real binary: request heads the
// server must refuse, names that must not change what a link or a redirect means, and
// connections that must not hold memory or descriptors for longer than they need.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

class HardeningTest : public ServerTest {
 protected:
  // The memory and CPU bounds below were measured on two cores; the caches a server
  // keeps per loop and pool thread grow with the cores it may use.
  HardeningTest() { LimitCpus(2); }

  // Returns the value of the line starting with `key` in /proc/PID/`file`.
  std::string procLine(const char* file, std::string_view key) const {
    std::ifstream in("/proc/" + std::to_string(Pid()) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(key)) return line.substr(key.size());
    }
    return "";
  }

  long rssKiB() const { return std::stol(procLine("status", "VmRSS:")); }

  // Returns the number of descriptors the server has open.
  size_t openFds() const {
    const std::filesystem::path dir = "/proc/" + std::to_string(Pid()) + "/fd";
    std::error_code ec;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir, ec),
                                             std::filesystem::directory_iterator()));
  }

  // Polls `holds` until it is true or `limit` has passed, and returns its last answer.
  static bool eventually(const std::function<bool()>& holds, Millis limit) {
    const auto deadline = Clock::now() + limit;
    while (!holds()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
};

TEST_F(HardeningTest, RequestsAndNamesTable) {
  WriteFile(WorkDir() / "site" / "javascript&colon;alert(document.domain)", "x");
  WriteFile(WorkDir() / "site" / "a&amp;b", "x");
  MakeDir(WorkDir() / "site" / "d:ir");
  MakeDir(WorkDir() / "site" / "a b");
  MakeDir(WorkDir() / "site" / "\xc3\xa9");
  ASSERT_EQ(::mkfifo((WorkDir() / "site" / "pipe").c_str(), 0644), 0);
  ASSERT_TRUE(Start({"-d", "site"}));

  struct Case {
    std::string request;
    int status;
    std::string header;  // "Name: value" that must be on the response, or empty
    std::string body_has;
  };
  const Case cases[] = {
      // Links in listings stay the file's own URL, whatever character references the
      // name spells.
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200, "",
       "<a href=\"javascript&amp;colon;alert%28document.domain%29\">"},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200, "",
       "<a href=\"a&amp;amp;b\">"},
      // Host values that are not a host and port.
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "", ""},
      {"GET / HTTP/1.1\r\nHost: user@host\r\n\r\n", 400, "", ""},
      {"GET / HTTP/1.1\r\nHost: host/path\r\n\r\n", 400, "", ""},
      // A coding the server cannot decode.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, "",
       ""},
      // Redirects to directories name them as relative references.
      {"GET /d:ir HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 301, "Location: ./d:ir/", ""},
      {"GET /a%20b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 301, "Location: a%20b/", ""},
      {"GET /%C3%A9 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 301, "Location: %C3%A9/",
       ""},
      // An absolute-form target with an empty path is not yet canonical.
      {"GET http://h HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 301, "Location: /", ""},
      {"GET http://h?q=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 301, "Location: /?q=1",
       ""},
      // A FIFO's first bytes could be sniffed but not sent again.
      {"GET /pipe HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 500, "",
       "seeker can't seek\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto r = ParseResponse(Raw(c.request));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (!c.header.empty()) {
      const size_t colon = c.header.find(": ");
      EXPECT_EQ(r->Header(c.header.substr(0, colon)), c.header.substr(colon + 2));
    }
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
  }
}

TEST_F(HardeningTest, FramingHeadersFromTheCommandLineLeaveResponsesWhole) {
  WriteFile(WorkDir() / "site" / "sub" / "a.txt", "a");
  ASSERT_TRUE(
      RunZipPython("save(build([('index.html', b'z' * 3000)]), 'docs.zip')", WorkDir()).ok());
  WriteFile(WorkDir().parent_path() / "config" / "tarvo" / "Vondralith" / "two.ini",
            "[dir]\npath=/\nroot=" + (WorkDir() / "site").string() +
                "\n[zip]\npath=/z/\nroot=" + (WorkDir() / "docs.zip").string() + "\n");
  ASSERT_TRUE(Start({"-header", "Content-Length: 5", "-header", "Transfer-Encoding: gzip",
                     "-header", "Connection: keep-alive"}));
  struct Case {
    std::string path;
    std::string body_starts;
    size_t body_size;
  };
  const Case cases[] = {
      {"/sub/", "<!doctype html>", 0},
      {"/z/", "zzz", 3000},
      {"/sub/a.txt", "a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawConn conn(Port());
    ASSERT_TRUE(conn.Send("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.starts_with(c.body_starts)) << r->body;
    if (c.body_size != 0) {
      EXPECT_EQ(r->body.size(), c.body_size);
    }
    EXPECT_NE(r->Header("Transfer-Encoding"), "gzip");
    // The connection is still in step for a second request.
    ASSERT_TRUE(conn.Send("GET /sub/a.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto next = conn.ReadResponse();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "a");
  }
  Interrupt();
  EXPECT_EQ(Wait(5s), 0);
  EXPECT_EQ(Stderr().find("Error writing response"), std::string::npos) << Stderr();
}

TEST_F(HardeningTest, OnlyAPlusMayStandBeforeAPortNumber) {
  Spawn({"-p", "-0"});
  EXPECT_EQ(Wait(5s), 1);
  EXPECT_NE(Stderr().find("ListenAndServer, "), std::string::npos) << Stderr();
}

TEST_F(HardeningTest, TheDescriptorLimitIsRaisedToTheHardLimit) {
  ASSERT_TRUE(Start({}));
  std::istringstream limits(procLine("limits", "Max open files"));
  std::string soft;
  std::string hard;
  limits >> soft >> hard;
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
}

TEST_F(HardeningTest, IdleKeptConnectionsCostWellUnderAKibibyteEach) {
  WriteFile(WorkDir() / "site" / "a.txt", "a");
  ASSERT_TRUE(Start({"-d", "site"}));
  // The first connections warm the loops' spare storage up, which is not per connection.
  std::vector<std::unique_ptr<RawConn>> conns;
  const auto open = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<RawConn>(Port());
      if (!c->Send("GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
      const auto r = c->ReadResponse();
      if (!r || r->status != 200) return false;
      conns.push_back(std::move(c));
    }
    return true;
  };
  ASSERT_TRUE(open(200));
  const long before = rssKiB();
  constexpr int kIdle = 3000;
  ASSERT_TRUE(open(kIdle));
  // About 0.5 KiB each: a socket's state, its record and the connection object. A
  // connection that waited in a suspended coroutine cost 2.4 KiB.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rssKiB() - before, kIdle * 1);
#else
  (void)before;
#endif
  // Parked, each still takes its next request.
  for (int i = 0; i < kIdle; i += 500) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(conns[i]->Send("GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto r = conns[i]->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "a");
  }
}

TEST_F(HardeningTest, RefusedClientsHoldNoBuffersAndLingerBriefly) {
  ASSERT_TRUE(Start({}));
  const long before = rssKiB();
  const size_t fds = openFds();
  // Each head is over the limit, so each gets a 431; the client then keeps its socket.
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1100 << 10, 'a');
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<RawConn>(Port());
    ASSERT_TRUE(c->connected());
    c->Send(head);
    ASSERT_TRUE(c->ReadUntil([](std::string_view d) { return d.find("\r\n\r\n") != d.npos; }));
    EXPECT_TRUE(c->buffer().starts_with("HTTP/1.1 431 ")) << c->buffer().substr(0, 40);
    conns.push_back(std::move(c));
  }
  // Without giving the buffers back, 200 lingering connections hold about 200 MiB. Under
  // AddressSanitizer freed memory waits in its quarantine, so the size says nothing there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rssKiB() - before, 64 * 1024);
#else
  (void)before;
#endif
  // The linger ends after a few seconds even though no client closes: the server has
  // shut its side at once and lets go of the sockets within the bound.
  for (auto& c : conns) EXPECT_TRUE(c->WaitClosed(10s));
  EXPECT_TRUE(eventually([&] { return openFds() <= fds; }, 8s))
      << openFds() - fds << " sockets still open";
}

TEST_F(HardeningTest, AClientThatKeepsSendingIsCutOff) {
  ASSERT_TRUE(Start({}));
  const size_t fds = openFds();
  RawConn conn(Port());
  ASSERT_TRUE(conn.Send("hello\r\n\r\n"));
  const auto r = conn.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  // The server reads and drops what comes after the response only up to a bound; then
  // the connection is reset however fast the client sends.
  constexpr size_t kEnough = 64 << 20;
  const std::string chunk(64 << 10, 'x');
  size_t sent = 0;
  const auto deadline = Clock::now() + 10s;
  while (sent < kEnough && Clock::now() < deadline && conn.Send(chunk, 1s)) sent += chunk.size();
  EXPECT_LT(sent, kEnough) << "the server still takes bytes";
  EXPECT_TRUE(eventually([&] { return openFds() <= fds; }, 2s));
}

// A request's storage goes back before its response is sent: clients that sent heads as
// long as the limit allows and then read their long responses slowly hold no more of the
// server than its sockets.
TEST_F(HardeningTest, SlowReadersOfLongResponsesHoldNoRequestStorage) {
  WriteSparseFile(WorkDir() / "site" / "big.bin", off_t{64} << 20);
  ASSERT_TRUE(Start({"-d", "site"}));
  ASSERT_EQ(Get("/big.bin", {.head = true}).status, 200);
  const long start = rssKiB();
  constexpr int kConns = 100;
  const std::string head =
      "GET /big.bin HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1000000, 'a') + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(Port()));
    ASSERT_TRUE(conns.back()->Send(head, 10s));
    // The response has begun; the rest waits for a reader that does not come.
    ASSERT_TRUE(
        conns.back()->ReadUntil([](std::string_view d) { return d.find("\r\n\r\n") != d.npos; }));
  }
  // Each held about 2 MB of request storage while its send waited when none was trimmed.
  // Under AddressSanitizer freed memory waits in its quarantine, so the size says nothing
  // there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rssKiB() - start, 48 << 10) << (rssKiB() - start) / 1024 << " MiB above the start";
#else
  (void)start;
#endif
}

// Bursts of requests whose heads are as long as the limit allows leave the server near
// its former size once their connections have closed: nothing sized by one of them stays
// with the storage kept for later requests, and the heap they freed goes back.
TEST_F(HardeningTest, MemoryComesBackAfterBurstsOfLongHeads) {
  WriteFile(WorkDir() / "site" / "a.txt", "a");
  ASSERT_TRUE(Start({"-d", "site"}));
  ASSERT_EQ(Get("/a.txt").status, 200);
  const long start = rssKiB();
  constexpr int kConns = 256;
  constexpr long kMargin = 32 << 10;  // KiB
  const std::string big(1000000, 'a');
  const struct {
    const char* name;
    std::string head;
    bool answered;
  } cases[] = {
      {"long targets", "GET /" + big + " HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"long field values", "GET /a.txt HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", true},
      {"unfinished heads", "GET /a.txt HTTP/1.1\r\nHost: h\r\nX-Big: " + big, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view head = c.head;
    std::vector<std::unique_ptr<RawConn>> conns;
    // All heads but their last byte first, so that the server holds them all at once.
    for (int i = 0; i < kConns; ++i) {
      conns.push_back(std::make_unique<RawConn>(Port()));
      ASSERT_TRUE(conns.back()->Send(head.substr(0, head.size() - 1), 10s));
    }
    if (c.answered) {
      for (auto& conn : conns) ASSERT_TRUE(conn->Send(head.substr(head.size() - 1)));
      // 256 heads of a MB each take the sanitizer build seconds to parse, and the first
      // answer may wait behind the others'.
      for (auto& conn : conns) ASSERT_TRUE(conn->ReadResponse(false, 30s).has_value());
    } else {
      EXPECT_TRUE(eventually([&] { return rssKiB() - start > kConns * 512; }, 10s))
          << "the server did not read the heads";
    }
    conns.clear();
    // Under AddressSanitizer freed memory waits in its quarantine, so the size says
    // nothing there.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(eventually([&] { return rssKiB() - start < kMargin; }, 5s))
        << (rssKiB() - start) / 1024 << " MiB above the start";
#endif
  }
}

}  // namespace
}  // namespace e2e
