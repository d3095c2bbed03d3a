// An in-process server on a loopback port and a raw client whose every read is bounded
// in time, for the tests of the HTTP layer.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http_server/server.h"

namespace testing_support {

using HandlerFunc =
    std::function<void(platform::http::ResponseWriter&, const platform::http::Request&)>;

class FuncHandler final : public platform::http::Handler {
 public:
  explicit FuncHandler(HandlerFunc f) : f_(std::move(f)) {}
  void ServeHTTP(platform::http::ResponseWriter& w,
                 const platform::http::Request& req) const override {
    f_(w, req);
  }

 private:
  HandlerFunc f_;
};

// Records every state report, in order, per connection.
class StateLog {
 public:
  platform::http::ConnStateHook Hook() {
    return [this](platform::http::ConnId id, platform::http::ConnState state) {
      const std::lock_guard lock(mu_);
      log_.emplace_back(id, state);
    };
  }
  std::vector<platform::http::ConnState> For(platform::http::ConnId id) const {
    const std::lock_guard lock(mu_);
    std::vector<platform::http::ConnState> out;
    for (const auto& [c, s] : log_) {
      if (c == id) out.push_back(s);
    }
    return out;
  }
  std::vector<platform::http::ConnId> Conns() const {
    const std::lock_guard lock(mu_);
    std::vector<platform::http::ConnId> out;
    for (const auto& [c, s] : log_) {
      if (s == platform::http::ConnState::kNew) out.push_back(c);
    }
    return out;
  }
  // Waits up to 5 s for `n` connections to have been reported new.
  bool WaitConns(size_t n) const {
    for (int i = 0; i < 500; ++i) {
      if (Conns().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits up to 5 s for `id` to be reported closed.
  bool WaitClosed(platform::http::ConnId id) const {
    for (int i = 0; i < 500; ++i) {
      const auto states = For(id);
      if (!states.empty() && states.back() == platform::http::ConnState::kClosed) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<platform::http::ConnId, platform::http::ConnState>> log_;
};

// Serves on 127.0.0.1 with a system-chosen port until shut down or destroyed.
class TestServer {
 public:
  explicit TestServer(HandlerFunc f, platform::http::ConnStateHook hook = {},
                      std::string addr = "127.0.0.1:0", unsigned threads = 2)
      : server_(platform::http_server::Server::Options{
            .addr = std::move(addr),
            .handler = std::make_shared<FuncHandler>(std::move(f)),
            .conn_state = std::move(hook),
            .threads = threads}) {
    thread_ = std::thread([this] { result_ = server_.ListenAndServe(); });
    for (int i = 0; i < 500 && server_.BoundPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TestServer() {
    if (!shut_down_) (void)Shutdown();
  }

  uint16_t Port() const { return server_.BoundPort(); }

  platform::Status Shutdown() {
    shut_down_ = true;
    auto st = server_.Shutdown();
    if (thread_.joinable()) thread_.join();
    return st;
  }
  // Valid once Shutdown has returned.
  const std::optional<platform::Error>& Result() const { return result_; }

 private:
  platform::http_server::Server server_;
  std::thread thread_;
  std::optional<platform::Error> result_;
  bool shut_down_ = false;
};

struct Reply {
  int status = 0;
  std::string head;  // status line and fields, up to the blank line
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  std::optional<std::string> Field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// A client on a plain socket. Reads give up after two seconds without data.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }

  // Sends `data` whole; returns false when the peer refused it.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response. A HEAD response, 1xx, 204 and 304 have no body.
  std::optional<Reply> Read(bool head_request = false) {
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (r.head.size() < 12 || r.head.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    r.status = std::stoi(r.head.substr(9, 3));
    size_t pos = r.head.find("\r\n") + 2;
    while (pos < r.head.size()) {
      const size_t eol = r.head.find("\r\n", pos);
      const std::string line = r.head.substr(pos, eol - pos);
      const size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.fields.emplace_back(line.substr(0, colon), value);
      pos = eol + 2;
    }
    if (head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    if (r.Field("Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        const size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        if (!need(size + 2)) return std::nullopt;
        r.body.append(buf_, 0, size);
        if (buf_.compare(size, 2, "\r\n") != 0) return std::nullopt;
        buf_.erase(0, size + 2);
        if (size == 0) return r;
      }
    }
    if (auto cl = r.Field("Content-Length")) {
      const size_t size = std::stoul(*cl);
      if (!need(size)) return std::nullopt;
      r.body = buf_.substr(0, size);
      buf_.erase(0, size);
      return r;
    }
    r.body = ReadToClose();
    return r;
  }

  // Reads until the peer closes or two seconds pass without data.
  std::string ReadToClose() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

  // Reports whether the peer closed the connection (or reset it) within two seconds,
  // with no data before that.
  bool PeerClosed() {
    if (!buf_.empty()) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    return n < 0 && errno == ECONNRESET;
  }

  // Waits up to `ms` milliseconds for the peer to close the connection without sending
  // anything more.
  bool ClosedWithin(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (!buf_.empty() || ::poll(&p, 1, ms) != 1) return false;
    return PeerClosed();
  }

  // Reports whether the connection is still open and silent for `ms` milliseconds.
  bool StaysOpen(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return buf_.empty() && ::poll(&p, 1, ms) == 0;
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool need(size_t size) {
    while (buf_.size() < size) {
      if (!fill()) return false;
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace testing_support
