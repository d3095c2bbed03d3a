#include "platform/http_server/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http_server/head_parser.h"
#include "support/pattern.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace platform::http_server {
namespace {

using testing_support::Pattern;
using testing_support::RawClient;
using testing_support::Reply;
using testing_support::StateLog;
using testing_support::TempTree;
using testing_support::TestServer;

// A body stream that gives fixed pieces: each some bytes and then a slice of a file.
class PieceStream final : public http::BodyStream {
 public:
  struct Part {
    std::string bytes;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  PieceStream(fs::UniqueFd file, std::vector<Part> parts)
      : file_(std::move(file)), parts_(std::move(parts)) {}

  Result<Piece> Next() override {
    if (next_ == parts_.size()) return Piece{{}, -1, 0, 0, true};
    const Part& s = parts_[next_++];
    return Piece{s.bytes, file_.Get(), s.offset, s.length, next_ == parts_.size()};
  }

 private:
  fs::UniqueFd file_;
  std::vector<Part> parts_;
  size_t next_ = 0;
};

std::string get(std::string_view path, std::string_view version = "HTTP/1.1",
                std::string_view extra = "") {
  return "GET " + std::string(path) + " " + std::string(version) + "\r\nHost: t\r\n" +
         std::string(extra) + "\r\n";
}

// How a response of the framing test ends: the connection kept for the next request,
// closed to end a body that has no length, or cut because the body came out shorter
// than its framing promised.
enum class End { kKept, kClosed, kCut };

struct FramingCase {
  const char* name;
  std::string request;
  bool head;
  std::string body;  // of a cut chunked body: none checked, only that it has no last chunk
  std::optional<std::string> length, transfer_encoding;
  End end;
};

// The pieces of the framing test's streams: memory, a short file slice that may join it
// and a long one.
std::vector<PieceStream::Part> framingPieces() {
  return {{"<a>", 0, 0}, {"<b>", 100, 50}, {std::string(3000, 'c'), 1000, 80000}, {"<d>", 0, 0}};
}
constexpr uint64_t kFramingStreamSize = 83059;

// More pieces than one gather write takes: runs of separate memory segments (a write
// after a handed-over buffer starts a new one) between file segments.
void writeMany(http::ResponseWriter& w, const std::string& large,
               const std::function<fs::UniqueFd()>& open_file) {
  for (size_t i = 0; i < 32; ++i) {
    if (i % 8 == 7) {
      (void)w.SendFile(open_file(), i * 100, 100);
    } else if (i % 2 == 0) {
      (void)w.WriteOwned(large.substr(i * 100, 200));
    } else {
      (void)w.Write(large.substr(i * 100, 200));
    }
  }
}

// How each path of the framing test writes its response, from `file` (100,000 bytes) and
// `large` (5,000 bytes, longer than a body that gets a length from its writes alone).
std::map<std::string, std::function<void(http::ResponseWriter&)>, std::less<>> framingRoutes(
    const std::string& file, const std::string& large) {
  const std::function<fs::UniqueFd()> open_file = [file] {
    return fs::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  };
  const auto stream = [open_file] {
    return std::make_unique<PieceStream>(open_file(), framingPieces());
  };
  return {
      {"/small", [](http::ResponseWriter& w) { (void)w.Write("hello"); }},
      {"/large", [&large](http::ResponseWriter& w) { (void)w.Write(large); }},
      {"/mixed",
       [open_file](http::ResponseWriter& w) {
         (void)w.Write("head-");
         (void)w.SendFile(open_file(), 10, 70000);
         (void)w.Write("-tail");
       }},
      {"/file", [open_file](http::ResponseWriter& w) { (void)w.SendFile(open_file(), 0, 100000); }},
      {"/declared",
       [open_file](http::ResponseWriter& w) {
         w.Headers().Set("Content-Length", "70000");
         (void)w.SendFile(open_file(), 0, 70000);
       }},
      {"/short",
       [](http::ResponseWriter& w) {
         w.Headers().Set("Content-Length", "100");
         (void)w.Write("only this");
       }},
      // The file ends 10 bytes before the slice does.
      {"/missing-file",
       [open_file](http::ResponseWriter& w) { (void)w.SendFile(open_file(), 99990, 20); }},
      {"/small-file",
       [open_file](http::ResponseWriter& w) { (void)w.SendFile(open_file(), 5, 1000); }},
      {"/stream",
       [stream](http::ResponseWriter& w) { (void)w.SendStream(stream(), kFramingStreamSize); }},
      {"/stream-declared",
       [stream](http::ResponseWriter& w) {
         w.Headers().Set("Content-Length", std::to_string(kFramingStreamSize));
         (void)w.Write("");
         (void)w.SendStream(stream(), kFramingStreamSize);
       }},
      // The stream ends 10 bytes before the length it promised.
      {"/short-stream",
       [stream](http::ResponseWriter& w) {
         (void)w.SendStream(stream(), kFramingStreamSize + 10);
       }},
      // Five chunks of memory after the head leave one piece of a gather write free: the
      // last chunk takes it.
      {"/five",
       [&large](http::ResponseWriter& w) {
         for (size_t i = 0; i < 5; ++i) {
           (void)(i % 2 == 0 ? w.WriteOwned(large.substr(i * 1000, 1000))
                             : w.Write(large.substr(i * 1000, 1000)));
         }
       }},
      {"/many", [open_file, &large](http::ResponseWriter& w) { writeMany(w, large, open_file); }},
      {"/many-declared",
       [open_file, &large](http::ResponseWriter& w) {
         w.Headers().Set("Content-Length", "6000");
         writeMany(w, large, open_file);
       }},
  };
}

// What each request of the framing test must get back.
std::vector<FramingCase> framingCases(const std::string& file_text, const std::string& large) {
  const std::string streamed = "<a><b>" + file_text.substr(100, 50) + std::string(3000, 'c') +
                               file_text.substr(1000, 80000) + "<d>";
  std::string many;
  for (size_t i = 0; i < 32; ++i) {
    many += i % 8 == 7 ? file_text.substr(i * 100, 100) : large.substr(i * 100, 200);
  }
  const std::string keep_alive = "Connection: keep-alive\r\n";
  const std::string mixed = "head-" + file_text.substr(10, 70000) + "-tail";
  const std::string declared = file_text.substr(0, 70000);
  const std::string stream_size = std::to_string(kFramingStreamSize);
  const std::string file_end = file_text.substr(99990);
  const auto get10 = [](std::string_view path, std::string_view extra = "") {
    return get(path, "HTTP/1.0", extra);
  };
  return {
      {"small", get("/small"), false, "hello", "5", {}, End::kKept},
      {"large chunked", get("/large"), false, large, {}, "chunked", End::kKept},
      {"memory and file chunked", get("/mixed"), false, mixed, {}, "chunked", End::kKept},
      {"large on 1.0 until close", get10("/large", keep_alive), false, large, {}, {}, End::kClosed},
      {"file on 1.0 until close", get10("/file"), false, file_text, {}, {}, End::kClosed},
      {"declared length with a file", get("/declared"), false, declared, "70000", {}, End::kKept},
      {"declared on 1.0", get10("/declared", keep_alive), false, declared, "70000", {}, End::kKept},
      // A declared length the body does not have gives way to the body's own.
      {"short body", get("/short"), false, "only this", "9", {}, End::kKept},
      {"small file", get("/small-file"), false, file_text.substr(5, 1000), "1000", {}, End::kKept},
      {"five chunks", get("/five"), false, large, {}, "chunked", End::kKept},
      {"many pieces chunked", get("/many"), false, many, {}, "chunked", End::kKept},
      {"many pieces declared", get("/many-declared"), false, many, "6000", {}, End::kKept},
      {"stream chunked", get("/stream"), false, streamed, {}, "chunked", End::kKept},
      {"stream declared", get("/stream-declared"), false, streamed, stream_size, {}, End::kKept},
      {"stream on 1.0 until close", get10("/stream"), false, streamed, {}, {}, End::kClosed},
      {"HEAD stream", "HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n", true, "", {}, {}, End::kKept},
      {"HEAD large", "HEAD /large HTTP/1.1\r\nHost: t\r\n\r\n", true, "", {}, {}, End::kKept},
      {"HEAD small", "HEAD /small HTTP/1.1\r\nHost: t\r\n\r\n", true, "", "5", {}, End::kKept},
      // The file ends 10 bytes early: what there is goes out, then the connection ends.
      {"file short of its slice", get("/missing-file"), false, file_end, "20", {}, End::kCut},
      // A stream that ends short cannot keep the chunked framing: the connection ends
      // without the last chunk.
      {"stream shorter than promised", get("/short-stream"), false, "", {}, "chunked", End::kCut},
  };
}

// The value of the field `name` in a response head, as the server spells both.
std::optional<std::string> headField(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + key.size();
  return std::string(head.substr(from, head.find("\r\n", from) - from));
}

// Sends the case's request on a connection of its own and checks the response's status,
// framing and body, and then that a kept connection is still in step.
void checkFraming(uint16_t port, const FramingCase& c) {
  RawClient client(port);
  ASSERT_TRUE(client.Send(c.request));
  if (c.end != End::kKept) {
    // Everything up to the close is the response, and the close came from the server.
    const std::string all = client.ReadToClose();
    EXPECT_TRUE(client.PeerClosed());
    const size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string_view head = std::string_view(all).substr(0, end + 2);
    const std::string_view body = std::string_view(all).substr(end + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(headField(head, "Content-Length"), c.length);
    EXPECT_EQ(headField(head, "Transfer-Encoding"), c.transfer_encoding);
    if (c.end == End::kCut && c.transfer_encoding) {
      EXPECT_FALSE(body.ends_with("0\r\n\r\n"));
    } else {
      EXPECT_EQ(body, c.body);
    }
    return;
  }
  const auto reply = client.Read(c.head);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, c.body);
  EXPECT_EQ(reply->Field("Content-Length"), c.length);
  EXPECT_EQ(reply->Field("Transfer-Encoding"), c.transfer_encoding);
  // The connection is still in step: a second request is handled.
  ASSERT_TRUE(client.Send(get("/small")));
  const auto next = client.Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "hello");
}

// Each way of writing a body (memory, file slices, streams, mixed, more pieces than one
// gather write takes, short of a declared length) framed by length, by chunks or by the
// close, on 1.1 and 1.0, for GET and HEAD.
TEST(HttpConnTest, FramingOnTheWire) {
  const TempTree tree;
  const std::string file_text = Pattern(100000);
  const std::string large = Pattern(5000);
  const auto routes = framingRoutes(tree.File("body", file_text), large);
  TestServer server([&routes](http::ResponseWriter& w, const http::Request& req) {
    const auto route = routes.find(req.url.path);
    ASSERT_NE(route, routes.end()) << req.url.path;
    route->second(w);
  });
  for (const FramingCase& c : framingCases(file_text, large)) {
    SCOPED_TRACE(c.name);
    checkFraming(server.Port(), c);
  }
}

TEST(HttpConnTest, AKeptConnectionTakesItsNextRequestInAnyPieces) {
  TestServer server([](http::ResponseWriter& w, const http::Request& req) {
    (void)w.Write(std::string(req.url.path) + "|" +
                  std::string(req.Headers().Get("X-Pad")).substr(0, 3));
  });
  RawClient client(server.Port());
  const std::string pad(5000, 'p');
  const struct {
    std::vector<std::string> pieces;
    std::string body;
  } cases[] = {
      {{get("/one")}, "/one|"},
      {{"GE", "T /two HTTP/1.1\r\nHo", "st: t\r\n\r\n"}, "/two|"},
      {{get("/three", "HTTP/1.1", "X-Pad: " + pad + "\r\n")}, "/three|ppp"},
      {{"\r\n", get("/four")}, "/four|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(client.Send(piece));
      // Each piece finds the connection idle again, waiting for more.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, c.body);
  }
}

TEST(HttpConnTest, KeepAliveByVersion) {
  TestServer server([](http::ResponseWriter& w, const http::Request&) { (void)w.Write("ok"); });
  const struct {
    std::string extra;
    std::string version;
    std::optional<std::string> connection;
    bool kept;
  } cases[] = {
      {"", "HTTP/1.1", {}, true},
      {"Connection: close\r\n", "HTTP/1.1", "close", false},
      {"Connection: keep-alive\r\n", "HTTP/1.0", "keep-alive", true},
      {"", "HTTP/1.0", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.extra);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(get("/", c.version, c.extra)));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "ok");
    EXPECT_EQ(reply->Field("Connection"), c.connection);
    if (c.kept) {
      EXPECT_TRUE(client.StaysOpen(100));
    } else {
      EXPECT_TRUE(client.PeerClosed());
    }
  }
}

TEST(HttpConnTest, PipelinedRequestsAnswerInOrder) {
  TestServer server(
      [](http::ResponseWriter& w, const http::Request& req) { (void)w.Write(req.url.path); });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(get("/one") + "\r\n" + get("/two") +
                          get("/three", "HTTP/1.1", "Connection: close\r\n")));
  for (const char* want : {"/one", "/two", "/three"}) {
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, want);
  }
  EXPECT_TRUE(client.PeerClosed());
}

// The last request of a connection may have bytes behind it, and more may still come:
// closing at once with them unread would reset the connection and drop the end of a
// response that the client has not read yet.
TEST(HttpConnTest, ALastRequestWithBytesBehindItGetsItsWholeResponse) {
  const TempTree tree;
  const std::string text = Pattern(8 << 20);
  const std::string file = tree.File("big", text);
  TestServer server([&](http::ResponseWriter& w, const http::Request&) {
    (void)w.SendFile(fs::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), 0, text.size());
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(get("/", "HTTP/1.1", "Connection: close\r\n") + "GET /next"));
  // The response fills the socket's buffers before these bytes arrive; the client reads
  // only then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(client.Send(" HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), text.size());
  EXPECT_TRUE(reply->body == text);
  EXPECT_EQ(reply->Field("Connection"), "close");
}

// Requests that arrive together on one connection do not hold the loop: with one loop, a
// request on another connection is served before the seventeenth of a burst of pipelined
// ones read at once.
TEST(HttpConnTest, PipelinedRequestsLetOtherConnectionsIn) {
  constexpr int kBurst = 64;
  std::promise<void> entered;
  std::promise<void> other_sent;
  const std::shared_future<void> sent = other_sent.get_future().share();
  std::mutex mu;
  std::vector<std::string> order;
  TestServer server(
      [&](http::ResponseWriter& w, const http::Request& req) {
        {
          const std::lock_guard lock(mu);
          order.emplace_back(req.url.path);
        }
        // The loop stays here until the other request is in its socket.
        if (req.url.path == "/p0") {
          entered.set_value();
          sent.wait_for(std::chrono::seconds(5));
        }
        (void)w.Write("x");
      },
      {}, "127.0.0.1:0", 1);
  RawClient other(server.Port());
  ASSERT_TRUE(other.Send(get("/warm")));
  ASSERT_TRUE(other.Read().has_value());

  RawClient piped(server.Port());
  // The first head is longer than an idle connection's first read, so that the whole
  // burst is read before the first request is served and no later read starts a new turn.
  std::string burst = get("/p0", "HTTP/1.1", "X-Pad: " + std::string(300, 'p') + "\r\n");
  for (int i = 1; i < kBurst; ++i) burst += get("/p" + std::to_string(i));
  ASSERT_TRUE(piped.Send(burst));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(other.Send(get("/other")));
  other_sent.set_value();

  ASSERT_TRUE(other.Read().has_value());
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(piped.Read().has_value()) << i;
  const std::lock_guard lock(mu);
  const auto at = std::find(order.begin(), order.end(), "/other");
  ASSERT_NE(at, order.end());
  EXPECT_LT(at, std::find(order.begin(), order.end(), "/p16")) << "served after sixteen in a row";
}

TEST(HttpConnTest, RequestAsHandlersSeeIt) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer server([&](http::ResponseWriter& w, const http::Request& req) {
    std::string s = std::string(req.method) + "|" + std::to_string(req.proto_major) + "." +
                    std::to_string(req.proto_minor) + "|" + std::string(req.request_uri) + "|" +
                    std::string(req.url.path) + "|" + std::string(req.url.raw_path) + "|" +
                    std::string(req.url.raw_query) + "|" + std::string(req.host);
    for (const auto& f : req.Headers()) s += "|" + f.name + "=" + f.value;
    EXPECT_TRUE(req.remote_addr.starts_with("127.0.0.1:")) << req.remote_addr;
    const std::lock_guard lock(mu);
    seen.push_back(s);
    (void)w.Write("x");
  });
  const struct {
    std::string request, want;
  } cases[] = {
      {"GET /a%20b/c%2Fd?q=%zz HTTP/1.1\r\nHost: example.org\r\nx-custom-thing:  v \r\n"
       "X-CUSTOM-THING: w\r\n\r\n",
       "GET|1.1|/a%20b/c%2Fd?q=%zz|/a b/c/d|/a%20b/c%2Fd|q=%zz|example.org|Host=example.org|"
       "X-Custom-Thing=v|X-Custom-Thing=w"},
      {"POST http://other.example/p HTTP/1.1\r\nHost: example.org\r\nContent-Length: 0\r\n\r\n",
       "POST|1.1|http://other.example/p|/p|||other.example|Host=example.org|Content-Length=0"},
      {"GET / HTTP/1.0\r\n\r\n", "GET|1.0|/|/|||"},
      {"DELETE * HTTP/1.1\r\nHost: h\r\n\r\n", "DELETE|1.1|*|*|||h|Host=h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    ASSERT_TRUE(client.Read().has_value());
    const std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.want);
  }
}

TEST(HttpConnTest, OptionsAsteriskIsAnsweredByTheServer) {
  std::atomic<int> calls{0};
  TestServer server([&](http::ResponseWriter& w, const http::Request&) {
    ++calls;
    w.Headers().Set("X-Extra", "1");
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Field("Content-Length"), "0");
  EXPECT_EQ(reply->Field("X-Extra"), std::nullopt);
  EXPECT_EQ(reply->body, "");
  EXPECT_TRUE(client.StaysOpen(50));
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpConnTest, MalformedRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  TestServer server([&](http::ResponseWriter&, const http::Request&) { ++calls; });
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /a% HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nBad Name: v\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: a\x01z\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: user@host\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: host/path\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: host:8o\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked;x=1\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
      // HTTP/1.0 knows no transfer coding: a proxy of that version may have taken the body
      // for a request of its own, so none that follows is handled.
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "0\r\n\r\nGET /smuggled HTTP/1.0\r\n\r\n",
       400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.x\r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/1.1 \r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"GET / HTTP/1.2\r\nHost: t\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\n\r\n", 505},
      {"GET / HTTP/10.0\r\n\r\n", 505},
      {"GET / HTTP/1000.1\r\nHost: t\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Field("Connection"), "close");
    EXPECT_EQ(reply->Field("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->body, reply->head.substr(9, reply->head.find("\r\n") - 9));
    EXPECT_TRUE(client.PeerClosed());
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpConnTest, HeadSizeLimit) {
  TestServer server([](http::ResponseWriter& w, const http::Request&) { (void)w.Write("ok"); });
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  const auto headOf = [&](size_t total) {
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(headOf(kMaxHeadBytes)));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  // Many tiny fields cost memory far beyond their bytes; their number is bounded too.
  const auto fieldsOf = [](size_t count) {
    std::string head = "GET / HTTP/1.1\r\nHost: t\r\n";
    for (size_t i = 1; i < count; ++i) head += "a:\r\n";
    return head + "\r\n";
  };
  {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(fieldsOf(HeadParser::kMaxFields)));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  for (const std::string& head :
       {headOf(kMaxHeadBytes + 1), headOf(1153434), fieldsOf(HeadParser::kMaxFields + 1)}) {
    SCOPED_TRACE(head.size());
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(head));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 431);
    EXPECT_EQ(reply->head.substr(0, reply->head.find("\r\n")),
              "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(reply->Field("Connection"), "close");
    EXPECT_TRUE(client.PeerClosed());
  }
}

TEST(HttpConnTest, RequestBodiesAreDrainedOrTheConnectionCloses) {
  TestServer server(
      [](http::ResponseWriter& w, const http::Request& req) { (void)w.Write(req.method); });
  const std::string most(kMaxDrainBytes, 'm');
  const std::string big(kMaxDrainBytes + 1, 'b');
  const struct {
    const char* name;
    std::string request;
    bool kept;
  } cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789", true},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\n4\r\ndefg\r\n0\r\nTrailer: x\r\n\r\n",
       true},
      // Empty elements of the list mean nothing.
      {"chunked after an empty element",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: , chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true},
      {"chunked before an empty element",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked,\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true},
      // A body of exactly the limit is still drained.
      {"at the drain limit by length",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(most.size()) + "\r\n\r\n" +
           most,
       true},
      {"at the drain limit chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n" + most +
           "\r\n0\r\n\r\n",
       true},
      {"drain limit by length",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
           big,
       false},
      {"drain limit chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\n" + big +
           "\r\n0\r\n\r\n",
       false},
      {"expects continue",
       "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
       "Content-Length: 10\r\n\r\n",
       false},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "POST");
    if (!c.kept) {
      EXPECT_EQ(reply->Field("Connection"), "close");
      EXPECT_TRUE(client.PeerClosed());
      continue;
    }
    EXPECT_EQ(reply->Field("Connection"), std::nullopt);
    ASSERT_TRUE(client.Send(get("/")));
    const auto next = client.Read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "GET");
  }
}

// The body of exactly the drain limit arrives only after the handler has run, so
// that nothing of it was read with the head.
TEST(HttpConnTest, ABodyOfTheDrainLimitSentAfterTheHandlerRanIsDrained) {
  std::promise<void> handled;
  TestServer server([&handled](http::ResponseWriter& w, const http::Request& req) {
    (void)w.Write(req.method);
    if (req.method == "POST") handled.set_value();
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(kMaxDrainBytes) + "\r\n\r\n"));
  ASSERT_EQ(handled.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(client.Send(std::string(kMaxDrainBytes, 'm')));
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Field("Connection"), std::nullopt);
  ASSERT_TRUE(client.Send(get("/")));
  const auto next = client.Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "GET");
}

TEST(HttpConnTest, AnExceptionInTheHandlerEndsOnlyItsConnection) {
  TestServer server([](http::ResponseWriter& w, const http::Request& req) {
    if (req.url.path == "/boom") {
      (void)w.Write("partial");
      throw std::runtime_error("kaboom");
    }
    (void)w.Write("fine");
  });
  RawClient other(server.Port());
  ASSERT_TRUE(other.Send(get("/")));
  ASSERT_TRUE(other.Read().has_value());

  ::testing::internal::CaptureStderr();
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(get("/boom")));
  const std::string got = client.ReadToClose();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "");
  EXPECT_NE(log.find(" http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": kaboom\n"), std::string::npos) << log;

  ASSERT_TRUE(other.Send(get("/")));
  const auto reply = other.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "fine");
}

TEST(HttpConnTest, ConnectionStates) {
  using S = http::ConnState;
  StateLog states;
  TestServer server([](http::ResponseWriter& w, const http::Request&) { (void)w.Write("ok"); },
                    states.Hook());
  {
    RawClient client(server.Port());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.Send(get("/")));
      ASSERT_TRUE(client.Read().has_value());
    }
  }
  { RawClient silent(server.Port()); }
  {
    RawClient partial(server.Port());
    ASSERT_TRUE(partial.Send("GET / HT"));
  }
  {
    RawClient closing(server.Port());
    ASSERT_TRUE(closing.Send(get("/", "HTTP/1.1", "Connection: close\r\n")));
    ASSERT_TRUE(closing.Read().has_value());
    ASSERT_TRUE(closing.PeerClosed());
  }
  const auto conns = states.Conns();
  ASSERT_EQ(conns.size(), 4u);
  const std::vector<std::vector<S>> want = {
      {S::kNew, S::kActive, S::kIdle, S::kActive, S::kIdle, S::kClosed},
      {S::kNew, S::kClosed},
      {S::kNew, S::kActive, S::kClosed},
      {S::kNew, S::kActive, S::kClosed},
  };
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(states.WaitClosed(conns[i]));
    EXPECT_EQ(states.For(conns[i]), want[i]);
  }
}

// A peer that closes right behind its last bytes has its close announced with them; the
// read that takes the bytes takes the close too, so the connection must not wait for
// another event before it looks again. Whether the bytes are a whole request, part of one
// or several, the connection ends.
TEST(HttpConnTest, APeersCloseRightBehindItsBytesEndsTheConnection) {
  StateLog states;
  TestServer server([](http::ResponseWriter& w, const http::Request&) { (void)w.Write("ok"); },
                    states.Hook());
  const std::string big(200000, 'b');
  const struct {
    const char* name;
    std::string bytes;
    int answers;
  } cases[] = {
      {"a whole request", get("/"), 1},
      {"two requests", get("/a") + get("/b"), 2},
      {"part of a head", "GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + big, 0},
      {"a request and part of the next", get("/") + "GET /next HTTP/1.1\r\nHo", 1},
  };
  // A kept connection, one that has answered before, reads on after a read that got less
  // than it asked for: there the close must come from the readiness event.
  // Whether the server reads the close with the bytes is up to the scheduler: the kept
  // cases run a few times.
  for (const bool kept : {false, true}) {
    for (int round = 0; round < (kept ? 4 : 1); ++round) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (kept ? ", kept connection" : ", new connection"));
        const size_t before = states.Conns().size();
        RawClient client(server.Port());
        ASSERT_TRUE(states.WaitConns(before + 1));
        const http::ConnId id = states.Conns().back();
        if (kept) {
          ASSERT_TRUE(client.Send(get("/first")));
          const auto first = client.Read();
          ASSERT_TRUE(first.has_value());
          EXPECT_EQ(first->status, 200);
        }
        // Corked, the close goes out in the segment that carries the last bytes, so that one
        // readiness event announces both.
        const int on = 1;
        ASSERT_EQ(::setsockopt(client.Fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
        ASSERT_TRUE(client.Send(c.bytes));
        ASSERT_EQ(::shutdown(client.Fd(), SHUT_WR), 0);
        for (int i = 0; i < c.answers; ++i) {
          const auto reply = client.Read();
          ASSERT_TRUE(reply.has_value());
          EXPECT_EQ(reply->status, 200);
        }
        EXPECT_TRUE(states.WaitClosed(id));
        EXPECT_TRUE(client.PeerClosed());
      }
    }
  }
}

}  // namespace
}  // namespace platform::http_server
