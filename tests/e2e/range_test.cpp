// Conditional and range requests through the real binary, with real download clients:
// curl's ranges and time condition, a wget resume and an aria2 segmented download, each
// ending with the file it should, and multipart bodies read by python3's MIME parser.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/zip_tools.h"

namespace e2e {
namespace {

constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr off_t kBigSize = 8 << 20;

// Printable lines, so that the MIME parser takes the parts' bytes as they are.
std::string textContent(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = i % 64 == 63 ? '\n' : static_cast<char>('!' + (i * 31 + i / 97) % 90);
  return s;
}

std::string binaryContent(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Checks a multipart/byteranges body with python3's email parser: prints one line
// "FIRST-LAST/SIZE TYPE OK|BAD" per part, OK when the part's bytes are the file's.
constexpr std::string_view kCheckParts = R"(
import sys
from email.parser import BytesParser
ctype, body, content = sys.argv[1], open(sys.argv[2], 'rb').read(), open(sys.argv[3], 'rb').read()
msg = BytesParser().parsebytes(b'Content-Type: ' + ctype.encode() + b'\r\n\r\n' + body)
assert msg.is_multipart() and msg.get_content_type() == 'multipart/byteranges'
for part in msg.get_payload():
    rng = part['Content-Range'].split(' ')[1]
    first, last = (int(v) for v in rng.split('/')[0].split('-'))
    data = part.get_payload(decode=True)
    print(rng, part['Content-Type'], 'OK' if data == content[first:last + 1] else 'BAD')
)";

class RangeTest : public ServerTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"curl", "wget", "aria2c", "python3"}) {
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (make deps installs it)";
    }
    site_ = WorkDir() / "site";
    text_ = textContent(1000);
    big_ = binaryContent(kBigSize);
    WriteFile(site_ / "text.txt", text_);
    WriteFile(site_ / "big.bin", big_);
    SetMtime(site_ / "text.txt", kMtime);
    MakeDir(WorkDir() / "dl");
  }

  std::string url(std::string_view name) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + "/" + std::string(name);
  }

  // Runs a client in the download directory, with no proxy and no user configuration.
  ToolRun client(std::vector<std::string> argv) const {
    std::vector<std::string> all = {"env", "-u",        "http_proxy", "-u",       "HTTP_PROXY",
                                    "-u",  "all_proxy", "-u",         "ALL_PROXY"};
    all.insert(all.end(), argv.begin(), argv.end());
    return RunTool(all, WorkDir() / "dl", 60s);
  }

  // Checks a multipart body of text.txt with python3's parser and returns its report.
  std::string checkParts(const std::string& type, const std::filesystem::path& body) const {
    const ToolRun r = RunTool({"python3", "-c", std::string(kCheckParts), type, body.string(),
                               (site_ / "text.txt").string()},
                              WorkDir());
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }

  std::filesystem::path site_;
  std::string text_;
  std::string big_;
};

TEST_F(RangeTest, CurlRangesAndTimeCondition) {
  ASSERT_TRUE(Start({"-d", "site"}));
  const std::filesystem::path dl = WorkDir() / "dl";

  ToolRun r = client({"curl", "-q", "-sS", "-r", "100-199", "-o", "one", url("text.txt")});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(ReadFile(dl / "one"), text_.substr(100, 100));

  r = client(
      {"curl", "-q", "-sS", "-r", "0-9,-5,500-", "-D", "head", "-o", "many", url("text.txt")});
  ASSERT_TRUE(r.ok()) << r.output;
  const std::string head = ReadFile(dl / "head");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 206 Partial Content\r\n")) << head;
  const size_t at = head.find("Content-Type: ");
  ASSERT_NE(at, std::string::npos);
  const std::string type = head.substr(at + 14, head.find("\r\n", at) - at - 14);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(ReadFile(dl / "many").size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(checkParts(type, dl / "many"),
            "0-9/1000 text/plain; charset=utf-8 OK\n"
            "995-999/1000 text/plain; charset=utf-8 OK\n"
            "500-999/1000 text/plain; charset=utf-8 OK\n");

  // A range past the end: the status line with its reason phrase, and the size.
  r = client(
      {"curl", "-q", "-sS", "-r", "2000-", "-D", "past", "-o", "/dev/null", url("text.txt")});
  ASSERT_TRUE(r.ok()) << r.output;
  const std::string past = ReadFile(dl / "past");
  EXPECT_TRUE(past.starts_with("HTTP/1.1 416 Range Not Satisfiable\r\n")) << past;
  EXPECT_NE(past.find("\r\nContent-Range: bytes */1000\r\n"), std::string::npos) << past;

  // -z sends the file's time as If-Modified-Since; -z with "-" in front asks for the
  // opposite, which the file fails.
  r = client({"curl", "-q", "-sS", "-z", (site_ / "text.txt").string(), "-o", "cond", "-w",
              "%{http_code}", url("text.txt")});
  EXPECT_EQ(r.output, "304");
  EXPECT_FALSE(std::filesystem::exists(dl / "cond"));
  r = client({"curl", "-q", "-sS", "-z", "Tue, 14 Nov 2023 22:13:19 GMT", "-o", "cond", "-w",
              "%{http_code}", url("text.txt")});
  EXPECT_EQ(r.output, "200");
  EXPECT_EQ(ReadFile(dl / "cond"), text_);
  r = client({"curl", "-q", "-sS", "-z", "-Tue, 14 Nov 2023 22:13:19 GMT", "-o", "/dev/null", "-w",
              "%{http_code}", url("text.txt")});
  EXPECT_EQ(r.output, "412");
}

TEST_F(RangeTest, WgetResumesAnInterruptedDownload) {
  ASSERT_TRUE(Start({"-d", "site"}));
  // The part already there differs from the file, so a download that started again from
  // byte 0 would show.
  const std::string have(3 << 20, 'x');
  WriteFile(WorkDir() / "dl" / "big.bin", have);
  const ToolRun r = client({"wget", "--no-config", "--no-proxy", "-q", "-c", url("big.bin")});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_TRUE(ReadFile(WorkDir() / "dl" / "big.bin") == have + big_.substr(have.size()));
}

TEST_F(RangeTest, Aria2DownloadsInFourSegments) {
  ASSERT_TRUE(Start({"-d", "site"}));
  const ToolRun r = client({"aria2c", "--no-conf", "-q", "-x4", "-s4", "-k1M",
                            "--file-allocation=none", "-o", "big.bin", url("big.bin")});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_TRUE(ReadFile(WorkDir() / "dl" / "big.bin") == big_);
}

// The extra headers are read like the file's own: an "Etag" drives the tag comparisons and
// an extra "Content-Type" becomes each part's type.
TEST_F(RangeTest, ExtraHeadersTakePart) {
  ASSERT_TRUE(
      Start({"-d", "site", "-header", "Etag: \"v1\"", "-header", "Content-Type: text/x-extra"}));
  Response r = Get("/text.txt", {.headers = {"If-None-Match: W/\"v1\""}});
  EXPECT_EQ(r.status, 304);
  EXPECT_FALSE(r.Has("Last-Modified"));
  EXPECT_FALSE(r.Has("Content-Type"));
  EXPECT_EQ(r.Header("Etag"), "\"v1\"");

  r = Get("/text.txt", {.headers = {"Range: bytes=0-9", "If-Range: \"v1\""}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Content-Type"), "text/x-extra");
  EXPECT_EQ(r.body, text_.substr(0, 10));

  r = Get("/text.txt", {.headers = {"Range: bytes=0-0,10-19"}});
  EXPECT_EQ(r.status, 206);
  WriteFile(WorkDir() / "parts", r.body);
  EXPECT_EQ(checkParts(r.Header("Content-Type").value_or(""), WorkDir() / "parts"),
            "0-0/1000 text/x-extra OK\n10-19/1000 text/x-extra OK\n");

  const Response head = Get("/text.txt", {.head = true, .headers = {"Range: bytes=0-0,10-19"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Header("Content-Length"), r.Header("Content-Length"));
  EXPECT_EQ(head.body, "");
}

// Thousands of tiny ranges come back as that many parts, framed by a length worked out in
// advance, on a connection that stays usable.
TEST_F(RangeTest, ThousandsOfTinyRanges) {
  ASSERT_TRUE(Start({"-d", "site"}));
  std::string ranges = "Range: bytes=";
  for (int i = 0; i < 4000; ++i)
    ranges += std::to_string(i * 2000) + "-" + std::to_string(i * 2000) + ",";
  RawConn conn(Port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send("GET /big.bin HTTP/1.1\r\nHost: t\r\n" + ranges + "\r\n\r\n"));
  const auto r = conn.ReadResponse(false, 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->framing, Framing::kLength);
  size_t parts = 0;
  for (size_t at = 0; (at = r->body.find("\r\nContent-Range: bytes ", at)) != std::string::npos;
       ++at) {
    ++parts;
  }
  EXPECT_EQ(parts, 4000U);
  ASSERT_TRUE(conn.Send("GET /text.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=-3\r\n\r\n"));
  const auto next = conn.ReadResponse();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, text_.substr(997));
}

// Ranges chosen to cost the server far more than they cost the client: no tools needed.
class RangeLoadTest : public ServerTest {
 protected:
  // A Range header of `n` one-byte suffix ranges, three bytes of request each.
  static std::string lastBytes(int n) {
    std::string ranges = "Range: bytes=-1";
    for (int i = 1; i < n; ++i) ranges += ",-1";
    return ranges;
  }

  std::string request(std::string_view path, std::string_view extra = "") const {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
           "\r\n\r\n";
  }
};

// A request head near its size limit names 300,000 one-byte parts; as a multipart body
// they would be 45 times the file, which is sent whole instead.
TEST_F(RangeLoadTest, ManyTinyRangesGetTheWholeFile) {
  const std::string content = binaryContent(1 << 20);
  WriteFile(WorkDir() / "site" / "one.bin", content);
  ASSERT_TRUE(Start({"-d", "site"}));
  RawConn conn(Port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send(request("/one.bin", lastBytes(300000)), 10s));
  const auto r = conn.ReadResponse(false, 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->Has("Content-Range"));
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(r->body == content);
}

// While one client reads a long multipart body of tiny parts as fast as it comes, requests
// on other connections are answered at once, not after that body: the answers come before
// most of the body has gone.
TEST_F(RangeLoadTest, OtherConnectionsAreServedDuringALongMultipartBody) {
  WriteSparseFile(WorkDir() / "site" / "big.bin", off_t{64} << 20);
  const std::string small(1024, 's');
  WriteFile(WorkDir() / "site" / "small.txt", small);
  ASSERT_TRUE(Start({"-d", "site"}));

  RawConn reader(Port());
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(reader.Send(request("/big.bin", lastBytes(300000)), 10s));
  // The head, then the body counted and dropped as it comes.
  ASSERT_TRUE(reader.ReadUntil(
      [](std::string_view data) { return data.find("\r\n\r\n") != std::string_view::npos; }, 10s));
  const size_t head_end = reader.buffer().find("\r\n\r\n") + 4;
  const auto head = ParseResponse(reader.buffer().substr(0, head_end), /*head_request=*/true);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->status, 206);
  const uint64_t length = std::stoull(head->Header("Content-Length").value_or("0"));
  ASSERT_GT(length, 45000000U) << "300,000 parts of over 150 bytes each";
  std::atomic<uint64_t> got = reader.buffer().size() - head_end;
  reader.buffer().clear();
  std::jthread reading([&] {
    while (got < length && reader.ReadSome(10s)) {
      got += reader.buffer().size();
      reader.buffer().clear();
    }
  });
  for (const auto deadline = Clock::now() + 10s; got < (1U << 20) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(got, 1U << 20) << "the body did not start";

  // Connections are spread over the server's event loops in turn, one per core: of as
  // many connections as cores, one shares the reader's loop.
  const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 64);
  std::vector<std::unique_ptr<RawConn>> others;
  for (size_t i = 0; i < n; ++i) {
    others.push_back(std::make_unique<RawConn>(Port()));
    ASSERT_TRUE(others.back()->connected());
  }
  for (auto& c : others) ASSERT_TRUE(c->Send(request("/small.txt")));
  for (auto& c : others) {
    const auto r = c->ReadResponse(false, 5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, small);
  }
  // The socket buffers between the server and the reader hold a few megabytes at most.
  EXPECT_LT(got, length - (16U << 20)) << "the other requests waited for the whole body";
  reading.join();
  EXPECT_EQ(got, length);
}

}  // namespace
}  // namespace e2e
