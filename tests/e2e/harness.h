// Drives the real vondralith binary: starts it on a free loopback port in a scratch tree,
// talks to it through libcurl or raw sockets, signals it and collects its exit status and
// log. Every wait and every read here is bounded in time.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_tree.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Orders header names without regard to ASCII letter case.
struct CaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Holds response header fields; names compare case-insensitively, values keep their order.
using Headers = std::multimap<std::string, std::string, CaseLess>;

// Returns the first value of `name` in `headers`, or nothing when it is absent.
std::optional<std::string> FirstValue(const Headers& headers, std::string_view name);

// The content types of pages and plain text, and the first bytes of a PNG image, which
// content sniffing recognises.
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";
inline constexpr char kPngBytes[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89";
inline constexpr std::string_view kPng{kPngBytes, sizeof kPngBytes - 1};

// ---------------------------------------------------------------------------------------
// Scratch files.

using testing_support::MakeDir;
using testing_support::SetMtime;
using testing_support::TempTree;
using testing_support::WriteFile;

// Creates `path` as a sparse file of `size` zero bytes.
void WriteSparseFile(const std::filesystem::path& path, off_t size);

// Returns the whole content of `path`, or an empty string when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------
// HTTP clients.

// Tells how Get sends its request.
struct GetOptions {
  bool head = false;                   // send HEAD and expect no body
  bool http10 = false;                 // speak HTTP/1.0 instead of HTTP/1.1
  std::string method{};                // a custom method such as "POST"; empty for GET/HEAD
  std::vector<std::string> headers{};  // extra request header lines, "Name: value"
  std::string host = "127.0.0.1";      // the address to connect to; "[::1]" for IPv6
  Millis timeout = 10s;                // bound on the whole transfer
};

// Holds what Get received. `error` is non-empty when the transfer failed.
struct Response {
  long status = 0;
  Headers headers;
  std::string body;
  std::string error;

  std::optional<std::string> Header(std::string_view name) const {
    return FirstValue(headers, name);
  }
  bool Has(std::string_view name) const { return headers.contains(name); }
};

// Tells how the body of a raw response was delimited.
enum class Framing { kNone, kLength, kChunked, kClose };

// Holds one response read off a raw connection; a chunked body is decoded.
struct RawResponse {
  std::string status_line;
  int status = 0;
  Headers headers;
  std::string body;
  Framing framing = Framing::kNone;

  std::optional<std::string> Header(std::string_view name) const {
    return FirstValue(headers, name);
  }
  bool Has(std::string_view name) const { return headers.contains(name); }
};

// Parses the first response in `data`, a complete byte stream up to the peer's close;
// `head_request` says the request was HEAD, whose response has no body. Returns nothing
// when the head is incomplete or malformed, or the body is cut short.
std::optional<RawResponse> ParseResponse(std::string_view data, bool head_request = false);

// A TCP connection to a loopback port that sends exact bytes and reads with deadlines.
class RawConn {
 public:
  // Connects to `host` (an IPv4 or IPv6 literal) at `port`; see connected().
  explicit RawConn(int port, const char* host = "127.0.0.1");
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Reports whether the connection was established.
  bool connected() const { return fd_ >= 0; }

  // Sends all of `bytes` within `timeout`, reading whatever the peer sends meanwhile into
  // the buffer. Returns false when the peer refused or dropped the rest.
  bool Send(std::string_view bytes, Millis timeout = 3s);

  // Reads one chunk of whatever arrives within `timeout` into the buffer. Returns false
  // on time-out, when the peer has closed, or on error.
  bool ReadSome(Millis timeout);

  // Reads until `done(buffer)` holds, the peer closes or `timeout` passes, and returns
  // whether `done` holds.
  bool ReadUntil(const std::function<bool(std::string_view)>& done, Millis timeout = 3s);

  // Reads until the peer closes or `timeout` passes, and returns whether it closed.
  bool WaitClosed(Millis timeout = 3s);

  // Reads one whole response and removes it from the buffer; `head_request` says the
  // request was HEAD. Returns nothing on time-out or malformed data.
  std::optional<RawResponse> ReadResponse(bool head_request = false, Millis timeout = 3s);

  // Gives the received bytes not yet taken by ReadResponse; callers may clear it.
  std::string& buffer() { return buf_; }

  // Reports whether the peer has closed (or reset) the connection.
  bool peer_closed() const { return eof_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// ---------------------------------------------------------------------------------------
// Process control.

// Reports whether `line` begins with the log prefix "YYYY/MM/DD HH:MM:SS ".
bool HasLogPrefix(std::string_view line);

// Returns `line` without its log prefix (unchanged when it has none).
std::string_view LogMessage(std::string_view line);

// Returns a TCP port on which nothing listens right now.
int FreePort();

// Starts the binary in a scratch tree: a working directory (WorkDir), an empty HOME and
// an empty XDG_CONFIG_HOME. The child is killed in TearDown whatever happened.
class ServerTest : public ::testing::Test {
 protected:
  // Exit status returned by Wait when the child had to be killed.
  static constexpr int kTimedOut = -1;

  ServerTest();
  void TearDown() override;

  // Gives the child's working directory.
  const std::filesystem::path& WorkDir() const { return work_; }

  // Starts the binary with `args` plus "-p PORT" for a free port (or, when an argument
  // holds "{port}", with that replaced by the port instead) and waits until the
  // port accepts (at most 5 s), retrying with another port when the chosen one was taken
  // meanwhile. Records a test failure and returns false when the server does not come up.
  [[nodiscard]] bool Start(const std::vector<std::string>& args);

  // Starts the binary with exactly `args` and does not wait for anything.
  void Spawn(const std::vector<std::string>& args);

  // Makes Start and Spawn run the server on at most `cpus` of the CPUs this test may use,
  // so that it starts as many event loops and pool threads as on a machine of that size.
  // Bounds on memory held per thread are measured so.
  void LimitCpus(int cpus) { cpus_ = cpus; }

  // Makes Start and Spawn run `binary` instead of the one in the build tree.
  void UseBinary(std::filesystem::path binary) { binary_ = std::move(binary); }

  // Gives the port chosen by Start.
  int Port() const { return port_; }

  // Gives the child's process id, or -1 when none runs.
  pid_t Pid() const { return pid_; }

  // Sends one request through libcurl to `path` (the raw request target, sent as is,
  // redirects not followed).
  Response Get(std::string_view path, const GetOptions& opts = {});

  // Opens a connection, sends `bytes`, and returns all received until the peer closes or
  // `timeout` passes.
  std::string Raw(std::string_view bytes, Millis timeout = 3s);

  // Sends SIGINT to the child.
  void Interrupt();

  // Waits at most `timeout` for the child to end and returns its exit status, 128 plus
  // the signal number when a signal ended it, or kTimedOut after killing it (which also
  // records a test failure).
  int Wait(Millis timeout);

  // Reports whether the child is still running.
  bool Running();

  // Returns what the child has written to its standard error stream so far.
  std::string Stderr() const;

  // Returns the child's standard error stream split into lines, without line feeds.
  std::vector<std::string> StderrLines() const;

 private:
  // Waits until the port accepts or the child ends.
  bool waitReady(Millis timeout);

  std::filesystem::path binary_ = VONDRALITH_BINARY;
  TempTree base_;
  std::filesystem::path work_;
  std::filesystem::path home_;
  std::filesystem::path config_home_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  int exit_status_ = 0;
  int port_ = 0;
  int cpus_ = 0;  // 0: every CPU this process may use
};

}  // namespace e2e
