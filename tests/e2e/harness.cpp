/*
 * Runs a server binary as a child process for each test and checks it from outside through its
 * port, its signals, its exit status and its standard error file. Start picks a port, lets Spawn
 * fork and exec, then polls until a connection is accepted, and Get and Raw use that port
 * afterwards. Raw traffic goes through RawConn, which collects bytes in a buffer, while the
 * parsing helpers cut responses out of it by head and then body framing. The child's state lives
 * in pid_ and exit_status_: once the child is reaped, pid_ becomes -1, so no later call signals or
 * waits for a stale process id.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Lowers only `value`, so `token` must be passed in lower case. It searches the whole field value,
// so "gzip, Chunked" matches "chunked".
bool containsToken(std::string_view value, std::string_view token) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), lowerAscii);
  return lower.find(token) != std::string::npos;
}

// Rounds down to whole milliseconds and stops at 0, so 0.4 ms left counts as expired. The clamp
// matters because poll takes a negative time-out to mean waiting without limit.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Parses the status line and header fields at the front of `data`. Returns the length of
// the head including its blank line, or nothing when it is incomplete or malformed.
std::optional<std::size_t> parseHead(std::string_view data, RawResponse* out) {
  // Incomplete and malformed heads give the same empty result, so a caller reading from a socket
  // goes on waiting after either one.
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  // Keeps the CRLF of the last line but drops the blank one, so each line left in `head` ends in
  // CRLF and the searches below cannot miss. For "HTTP/1.1 200 OK\r\n\r\n", `end` is 15, `head`
  // has 17 bytes, no fields remain and the result is 19.
  std::string_view head = data.substr(0, end + 2);
  std::size_t eol = head.find("\r\n");
  out->status_line = std::string(head.substr(0, eol));
  // "HTTP/1.x NNN reason"
  const std::string_view line = out->status_line;
  // The length test comes first because it makes index 8 and the three status bytes at 9 to 11
  // readable.
  if (line.size() < 12 || !line.starts_with("HTTP/") || line[8] != ' ') return std::nullopt;
  int status = 0;
  if (std::from_chars(line.data() + 9, line.data() + 12, status).ec != std::errc{}) {
    return std::nullopt;
  }
  out->status = status;
  out->headers.clear();
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    const std::string_view field = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out->headers.emplace(std::string(field.substr(0, colon)),
                         std::string(trim(field.substr(colon + 1))));
  }
  return end + 4;
}

// Decodes a chunked body at the front of `data` into `body`. Returns the encoded length,
// or nothing when it is incomplete; sets `bad` when it is malformed.
std::optional<std::size_t> decodeChunked(std::string_view data, std::string* body, bool* bad) {
  // Each call decodes from the first chunk again. With "5\r\nhello\r\n0\r\n\r\n", the first size
  // line moves `pos` to 3, the data and its CRLF move it to 10, the zero size moves it to 13, and
  // the empty line there gives 15.
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_text = data.substr(pos, eol - pos);
    // Drops chunk extensions after a semicolon; without one, find gives npos and substr keeps the
    // whole text.
    size_text = size_text.substr(0, size_text.find(';'));
    std::size_t size = 0;
    const auto [ptr, ec] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    // The whole text must be hexadecimal digits. An empty size line fails too, because from_chars
    // then finds no number.
    if (ec != std::errc{} || ptr != size_text.data() + size_text.size()) {
      *bad = true;
      return std::nullopt;
    }
    pos = eol + 2;
    if (size == 0) {
      // Trailer fields, if any, end with an empty line.
      for (;;) {
        eol = data.find("\r\n", pos);
        if (eol == std::string_view::npos) return std::nullopt;
        if (eol == pos) return pos + 2;
        pos = eol + 2;
      }
    }
    // The chunk counts as incomplete until its closing CRLF is here as well, so the check below
    // reads two real bytes.
    if (data.size() < pos + size + 2) return std::nullopt;
    if (data.substr(pos + size, 2) != "\r\n") {
      *bad = true;
      return std::nullopt;
    }
    body->append(data.substr(pos, size));
    pos += size + 2;
  }
}

// Frames the body that follows a parsed head. Returns the number of bytes of `data` that
// belong to the body, or nothing when it is not complete yet (`closed` says no more bytes
// will come) or malformed (`bad`).
std::optional<std::size_t> frameBody(RawResponse* r, bool head_request, std::string_view data,
                                     bool closed, bool* bad) {
  // Callers may frame the same response again after each read, so whatever an earlier incomplete
  // attempt decoded has to go first.
  r->body.clear();
  // These cases come before the header checks because the fields may still describe a body that is
  // not sent: a HEAD answer with "Content-Length: 5" yields 0 body bytes here.
  if (head_request || r->status / 100 == 1 || r->status == 204 || r->status == 304) {
    r->framing = Framing::kNone;
    return 0;
  }
  // Chunked coding is tested before Content-Length, so it decides when both fields are present.
  if (const auto te = r->Header("Transfer-Encoding"); te && containsToken(*te, "chunked")) {
    r->framing = Framing::kChunked;
    return decodeChunked(data, &r->body, bad);
  }
  if (const auto cl = r->Header("Content-Length")) {
    r->framing = Framing::kLength;
    std::size_t n = 0;
    const auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (ec != std::errc{} || ptr != cl->data() + cl->size()) {
      *bad = true;
      return std::nullopt;
    }
    // Bytes past `n` are left out of the count, so they stay available as the start of the next
    // response.
    if (data.size() < n) return std::nullopt;
    r->body.assign(data.substr(0, n));
    return n;
  }
  r->framing = Framing::kClose;
  // With no length given, only the peer's close marks the end, so the body cannot be complete
  // while the connection is open.
  if (!closed) return std::nullopt;
  r->body.assign(data);
  return data.size();
}

// Returns a connected, non-blocking descriptor that the caller must close, or -1 on failure. A
// colon in `host` selects IPv6, so the literal is "::1" without the brackets a URL needs. Names
// are not resolved, since inet_pton takes only numeric addresses. Non-blocking mode is set after
// connecting, and the deadlines in RawConn depend on it.
int connectTo(const char* host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (std::strchr(host, ':') != nullptr) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host, &a6->sin6_addr) != 1) return -1;
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host, &a4->sin_addr) != 1) return -1;
    len = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A loopback connect completes or fails at once, so it may block.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// curl_global_init should run once per process before other libcurl use; call_once ensures that
// even when several threads make their first request together.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl aborts the transfer if the callback reports fewer bytes than it was given, so the full
// count is returned.
std::size_t curlBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Response*>(user)->body.append(data, size * n);
  return size * n;
}

// libcurl passes one complete header line per call, line end included, which trim removes from the
// value. The blank line that ends the head has no colon and is skipped.
std::size_t curlHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim response) starts a new set of fields.
    r->headers.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    r->headers.emplace(std::string(line.substr(0, colon)),
                       std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

}  // namespace

// Compares lowered bytes without building strings. Names that differ only in ASCII case are
// equivalent keys, so "ETag" and "etag" share one group in the multimap.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lowerAscii(x) < lowerAscii(y); });
}

std::optional<std::string> FirstValue(const Headers& headers, std::string_view name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------

void WriteSparseFile(const fs::path& path, off_t size) {
  // Creates the file empty first; truncate then extends it without writing data, so a very large
  // size costs little disk space or time.
  WriteFile(path, "");
  if (::truncate(path.c_str(), size) != 0) {
    ADD_FAILURE() << "truncate " << path << ": " << std::strerror(errno);
  }
}

// An unreadable file and an empty one look the same to the caller, and a read error part way
// through returns what was read before it.
std::string ReadFile(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---------------------------------------------------------------------------------------

std::optional<RawResponse> ParseResponse(std::string_view data, bool head_request) {
  RawResponse r;
  const auto head_len = parseHead(data, &r);
  if (!head_len) return std::nullopt;
  bool bad = false;
  // Passing `closed` as true lets a body without a length take all remaining bytes, while a short
  // Content-Length or chunked body still fails. Bytes after a framed body are ignored.
  if (!frameBody(&r, head_request, data.substr(*head_len), /*closed=*/true, &bad)) {
    return std::nullopt;
  }
  return r;
}

RawConn::RawConn(int port, const char* host) : fd_(connectTo(host, port)) {}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(std::string_view bytes, Millis timeout) {
  if (fd_ < 0) return false;
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Keep reading while the peer is not taking bytes, so that neither side stalls on a
    // full buffer and an early answer is not lost.
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    const int ms = remainingMs(deadline);
    if (ms == 0 || ::poll(&p, 1, ms) <= 0) return false;
    if ((p.revents & POLLIN) != 0 && !eof_) ReadSome(0ms);
  }
  return true;
}

// Tries recv before looking at the time, so a `timeout` of 0 still collects bytes that have
// already arrived. Once eof_ is set, later calls return false at once.
bool RawConn::ReadSome(Millis timeout) {
  if (fd_ < 0 || eof_) return false;
  const auto deadline = Clock::now() + timeout;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      eof_ = true;  // reset or other failure: nothing more will come
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ms = remainingMs(deadline);
    if (ms == 0 || ::poll(&p, 1, ms) <= 0) return false;
  }
}

bool RawConn::ReadUntil(const std::function<bool(std::string_view)>& done, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  // The test runs before the time and close checks. Data already buffered can therefore succeed
  // with no time left, and `done` gets one more look after eof_ turns true, which ReadResponse
  // needs for bodies that end at the close.
  while (!done(buf_)) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left <= 0ms || eof_) return false;
    ReadSome(left);
  }
  return true;
}

bool RawConn::WaitClosed(Millis timeout) {
  ReadUntil([this](std::string_view) { return eof_; }, timeout);
  return eof_;
}

std::optional<RawResponse> RawConn::ReadResponse(bool head_request, Millis timeout) {
  RawResponse r;
  std::optional<std::size_t> head_len;
  std::optional<std::size_t> body_len;
  bool bad = false;
  const bool complete = ReadUntil(
      [&](std::string_view data) {
        // The head is parsed once and remembered as a length, not a view, because buf_ may move
        // its storage as it grows.
        if (!head_len) head_len = parseHead(data, &r);
        if (!head_len) return false;
        body_len = frameBody(&r, head_request, data.substr(*head_len), eof_, &bad);
        return body_len.has_value() || bad;
      },
      timeout);
  // This test must precede the erase: with `bad` set, body_len is empty. On failure the buffer is
  // left untouched, so a caller can still inspect it.
  if (!complete || bad) return std::nullopt;
  // Removes just this response, so a pipelined follow-up stays for the next call. An interim 1xx
  // response counts as a response of its own.
  buf_.erase(0, *head_len + *body_len);
  return r;
}

// ---------------------------------------------------------------------------------------

bool HasLogPrefix(std::string_view line) {
  // In the pattern 'd' stands for a digit and other characters for themselves. Only the shape
  // counts, so "9999/99/99 99:99:99 " passes too. Its length of 20 is the offset LogMessage cuts
  // at.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

std::string_view LogMessage(std::string_view line) {
  return HasLogPrefix(line) ? line.substr(20) : line;
}

// Binds to port 0 so that the kernel picks a port, then releases it. Another process may take it
// before the server does, which is why Start retries. Returns 0 on failure.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

ServerTest::ServerTest()
    : work_(base_.Path("work")),
      home_(base_.Path("home")),
      config_home_(base_.Path("config")),
      stderr_path_(base_.Path("stderr.log")) {
  MakeDir(work_);
  MakeDir(home_);
  MakeDir(config_home_);
}

// Waiting after the kill reaps the child, so no zombie remains. Spawn and Wait call this too, and
// repeated calls do nothing once pid_ is -1.
void ServerTest::TearDown() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void ServerTest::Spawn(const std::vector<std::string>& args) {
  TearDown();
  exit_status_ = 0;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    // The inherited values are dropped so that each variable appears once, with the scratch
    // directory as its value.
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=")) continue;
    env_strings.emplace_back(entry);
  }
  env_strings.push_back("HOME=" + home_.string());
  env_strings.push_back("XDG_CONFIG_HOME=" + config_home_.string());

  std::vector<char*> argv;
  // This local copy keeps the argv[0] pointer valid until exec. The child changes directory before
  // execve, which does no PATH search, so a relative binary path would be looked up under the
  // working directory.
  const std::string binary = binary_.string();
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Runs only after env_strings is complete, because another push_back could move the strings and
  // leave these pointers dangling.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string work = work_.string();
  const std::string err_path = stderr_path_.string();
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const bool limit_cpus = cpus_ > 0 && ::sched_getaffinity(0, sizeof cpus, &cpus) == 0;
  if (limit_cpus) {
    // The first cpus_ of the CPUs the test may use stay; the others go.
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      // `kept` advances only for CPUs in the set. With cpus_ at 2 and CPUs 1, 3, 5 and 7 allowed,
      // 1 and 3 stay while 5 and 7 are cleared.
      if (CPU_ISSET(cpu, &cpus) && kept++ >= cpus_) CPU_CLR(cpu, &cpus);
    }
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The child dies with the test
    // process, so a crashed test leaves no server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl. If it ended earlier, the child
    // already has another parent and must quit by itself.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, as blocked ones stay blocked, so both are reset;
    // otherwise the SIGINT from Interrupt might never take effect.
    for (const int sig : {SIGINT, SIGPIPE, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    if (limit_cpus && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    // Truncating gives each run a fresh log, so Start never judges an attempt by the messages of
    // the one before.
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || err < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::chdir(work.c_str()) != 0) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
}

bool ServerTest::waitReady(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Checked before each probe so that a child that ends early is noticed at once instead of at
    // the deadline.
    if (!Running()) return false;
    RawConn probe(port_);
    if (probe.connected()) {
      // The port might have been someone else's; a child that failed to bind is gone by
      // now or soon, so look once more.
      std::this_thread::sleep_for(20ms);
      return Running();
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool ServerTest::Start(const std::vector<std::string>& args) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> full = args;
    bool placed = false;
    for (std::string& a : full) {
      if (const size_t at = a.find("{port}"); at != std::string::npos) {
        // 6 is the length of "{port}". The first placeholder in each argument is replaced, and all
        // arguments get the same port.
        a.replace(at, 6, std::to_string(port_));
        placed = true;
      }
    }
    if (!placed) {
      full.push_back("-p");
      full.push_back(std::to_string(port_));
    }
    Spawn(full);
    // Spawn has already recorded the fork failure, so no second one is added.
    if (pid_ < 0) return false;
    if (waitReady(5s)) return true;
    if (Running()) {
      ADD_FAILURE() << "the server did not accept on port " << port_ << " within 5 s; stderr:\n"
                    << Stderr();
      return false;
    }
    // Only an address clash, recognised by its text in the log, is worth another port; any other
    // early exit would simply repeat.
    if (Stderr().find("in use") == std::string::npos) {
      ADD_FAILURE() << "the server ended at start-up with status " << exit_status_ << "; stderr:\n"
                    << Stderr();
      return false;
    }
  }
  ADD_FAILURE() << "no free port after 5 attempts";
  return false;
}

Response ServerTest::Get(std::string_view path, const GetOptions& opts) {
  initCurl();
  Response r;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    r.error = "curl_easy_init failed";
    return r;
  }
  std::string url = "http://" + opts.host + ":" + std::to_string(port_);
  url.append(path);
  curl_slist* headers = nullptr;
  for (const std::string& h : opts.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from collapsing "/../" and "/./", so the server sees such paths as the test
  // wrote them.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The empty proxy overrides proxy settings from the environment, so requests go straight to the
  // server.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, curlHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
  if (opts.head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // Replaces only the method word; no request body is attached, even for "POST".
  if (!opts.method.empty()) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, opts.method.c_str());
  if (opts.http10) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  if (const CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
    r.error = curl_easy_strerror(rc);
  }
  // The status stays 0 when no response arrived. A transfer that fails later can leave a status
  // and a partial body beside `error`.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // libcurl does not copy the header list, so it is freed only after the transfer has ended.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

std::string ServerTest::Raw(std::string_view bytes, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  RawConn conn(port_);
  if (!conn.connected()) {
    ADD_FAILURE() << "cannot connect to port " << port_;
    return {};
  }
  // The result is not used: a server may answer early and refuse the rest, and that answer is
  // still returned. Sending and waiting share one deadline.
  conn.Send(bytes, timeout);
  conn.WaitClosed(std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now())));
  return conn.buffer();
}

void ServerTest::Interrupt() {
  if (pid_ > 0) ::kill(pid_, SIGINT);
}

// Polls without blocking and also reaps the child, so the call that sees it end stores the status
// for Wait and Start.
bool ServerTest::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return true;
  if (got == pid_) {
    // Follows the shell convention: exit code 2 stays 2, while death by SIGKILL, signal 9, gives
    // 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_ = -1;
  return false;
}

// If the child was already reaped, returns the stored status at once, so calling it after Running
// has turned false works.
int ServerTest::Wait(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the server did not end within " << timeout.count()
                    << " ms; killed. stderr:\n"
                    << Stderr();
      TearDown();
      return kTimedOut;
    }
    std::this_thread::sleep_for(5ms);
  }
  return exit_status_;
}

std::string ServerTest::Stderr() const { return ReadFile(stderr_path_); }

std::vector<std::string> ServerTest::StderrLines() const {
  std::vector<std::string> lines;
  const std::string all = Stderr();
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t eol = all.find('\n', pos);
    // A last line without a line feed still counts. "a\n\nb" gives "a", "" and "b", while "a\n"
    // gives just "a".
    if (eol == std::string::npos) eol = all.size();
    lines.push_back(all.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return lines;
}

}  // namespace e2e
