#include "platform/http_server/server.h"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/fs/unique_fd.h"
#include "platform/http_server/boost_error.h"
#include "platform/http_server/conn.h"
#include "platform/http_server/conn_registry.h"
#include "platform/http_server/io.h"
#include "platform/http_server/listen.h"
#include "platform/logging/log.h"
#include "platform/sync/cores.h"

namespace platform::http_server {
namespace {

using std::chrono::milliseconds;

class ServerClosedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int) const override { return "http: Server closed"; }
};

const std::error_category& serverClosedCategory() {
  static const ServerClosedCategory category;
  return category;
}

Error serverClosed() {
  return Error("http: Server closed", std::error_code(1, serverClosedCategory()));
}

// Accept failures that pass: the process or system ran out of something for a moment,
// or the connection went away before it was taken.
bool temporaryAcceptError(const ErrorCode& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string delayText(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Accepts a connection of the listening socket `fd` without waiting, as a non-blocking,
// close-on-exec descriptor. Sets `ec` to would_block when none is waiting. A connection
// that went away before it was taken is passed over, as Asio's accept passes it over.
fs::UniqueFd acceptNow(int fd, sockaddr_storage& peer, ErrorCode& ec) {
  for (;;) {
    socklen_t size = sizeof peer;
    const int c =
        ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return fs::UniqueFd(c);
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    ec = e == EAGAIN || e == EWOULDBLOCK ? ErrorCode(asio::error::would_block) : BoostCode(e);
    return {};
  }
}

// Connections accepted one after the other before the accept loop lets the other work of
// its thread in.
constexpr unsigned kAcceptsPerTurn = 64;

// Stands in for a missing handler: every request gets a bare 404. The texts of error
// pages belong to the program, not to the server.
class NotFoundHandler final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, const http::Request&) const override {
    w.WriteHeader(404);
  }
};

}  // namespace

class Server::Impl {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)), registry_(std::move(options_.conn_state)) {
    if (!options_.handler) options_.handler = std::make_shared<NotFoundHandler>();
  }

  ~Impl() {
    registry_.BeginShutdown();
    for (auto& ctx : workers_) ctx->stop();
    joinWorkers();
    // Connections still open end here, without reports: the server is going away.
    registry_.Detach();
    workers_.clear();
  }

  Error ListenAndServe();
  Status Shutdown();
  uint16_t BoundPort() const { return bound_port_.load(); }

 private:
  enum class Listening { kNotYet, kAccepting, kStopped };

  Task<void> acceptLoop();
  // Creates the loops and starts the first one's thread; mu_ is held.
  void startWorkers();
  // Creates and starts one more loop. Returns false when none could be started; mu_ is
  // held.
  bool startLoop();
  void joinWorkers();
  void closeListener();

  Options options_;
  ConnRegistry registry_;

  std::mutex mu_;
  std::condition_variable cv_;
  Listening listening_ = Listening::kNotYet;  // guarded by mu_
  bool started_ = false;                      // guarded by mu_
  std::optional<Error> close_error_;          // guarded by mu_
  std::optional<Error> accept_error_;         // guarded by mu_

  std::atomic<uint16_t> bound_port_{0};
  std::atomic<http::ConnId> next_id_{1};

  // The accept loop runs on the thread that calls ListenAndServe.
  asio::io_context accept_ctx_{1};
  std::optional<Acceptor> acceptor_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // the listener's, and its connections'
  std::optional<Timer> retry_timer_;
  std::string listen_text_;

  std::vector<std::unique_ptr<asio::io_context>> workers_;
  std::vector<asio::executor_work_guard<Executor>> guards_;
  std::vector<std::thread> threads_;  // guarded by mu_
  size_t loops_ = 1;                  // the most loops to run
  size_t next_worker_ = 0;
};

void Server::Impl::startWorkers() {
  const unsigned n = options_.threads != 0 ? options_.threads : platform::sync::UsableCores();
  loops_ = std::max(n, 1u);
  workers_.reserve(loops_);
  guards_.reserve(loops_);
  threads_.reserve(loops_);
  // The first connection needs only the first loop; each further one starts once the loop
  // before it has taken a connection. Creating and starting all of them first made the
  // first answer wait for every one (15 loops: 2.7 ms to the first answer against 2.1
  // ms with 2).
  if (!startLoop()) {
    throw boost::system::system_error(BoostCode(EMFILE));
  }
}

bool Server::Impl::startLoop() {
  try {
    // One thread runs the loop, and each socket's reactor state is made and used on that
    // thread alone (Conn::open), so the reactor's per-socket locks are left out: they cost
    // about 130 instructions a request. Handlers are still posted from other threads.
    auto ctx = std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
    // A loop creates its descriptors (epoll, eventfd, timerfd) when a socket first needs
    // them. Done here, a lack of descriptors leaves the loop unstarted instead of
    // throwing out of the accept loop later.
    { const asio::ip::tcp::socket setup(*ctx); }
    auto guard = asio::make_work_guard(ctx->get_executor());
    std::thread thread([c = ctx.get()] {
      // A write to a peer that has gone must fail, not raise a signal; sendfile has no
      // flag to say so.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      c->run();
    });
    // Room for all three was reserved, so nothing below throws.
    workers_.push_back(std::move(ctx));
    guards_.push_back(std::move(guard));
    threads_.push_back(std::move(thread));
  } catch (const std::exception&) {
    // Out of descriptors, threads or memory: the loops that run take the connections.
    return false;
  }
  return true;
}

void Server::Impl::joinWorkers() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mu_);
    threads.swap(threads_);
    guards_.clear();
  }
  for (auto& t : threads) t.join();
}

Error Server::Impl::ListenAndServe() {
  {
    const std::lock_guard lock(mu_);
    if (registry_.ShuttingDown()) return serverClosed();
    if (started_) return Error("http: Server already started");
    started_ = true;
  }
  auto fd = Listen(options_.addr);
  if (!fd) return fd.error();

  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  ::getsockname(fd->Get(), reinterpret_cast<sockaddr*>(&local), &local_size);
  const bool v6 = local.ss_family == AF_INET6;
  const uint16_t port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                 : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  {
    const std::lock_guard lock(mu_);
    // A shutdown that began while the address was being bound wins; the socket closes.
    if (registry_.ShuttingDown()) return serverClosed();
    listen_text_ = LocalAddrText(fd->Get());
    try {
      acceptor_.emplace(accept_ctx_);
      ErrorCode ec;
      protocol_ = v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
      acceptor_->assign(protocol_, fd->Release(), ec);
      if (ec) return BoostError("listen tcp " + options_.addr, ec);
      retry_timer_.emplace(accept_ctx_);
      startWorkers();
    } catch (const boost::system::system_error& e) {
      return BoostError("listen tcp " + options_.addr, e.code());
    }
    asio::co_spawn(accept_ctx_, acceptLoop(), asio::detached);
    listening_ = Listening::kAccepting;
  }
  bound_port_.store(port);

  accept_ctx_.run();

  const std::lock_guard lock(mu_);
  listening_ = Listening::kStopped;
  ErrorCode ignored;
  acceptor_->close(ignored);
  cv_.notify_all();
  if (registry_.ShuttingDown()) return serverClosed();
  return accept_error_.value_or(Error("http: accept loop ended"));
}

Task<void> Server::Impl::acceptLoop() {
  if (!acceptor_ || !retry_timer_) co_return;
  milliseconds delay{0};
  unsigned in_a_row = 0;
  for (;;) {
    sockaddr_storage peer{};
    ErrorCode ec;
    fs::UniqueFd accepted = acceptNow(acceptor_->native_handle(), peer, ec);
    try {
      if (ec == asio::error::would_block) {
        in_a_row = 0;
        auto [wec] = co_await acceptor_->async_wait(Acceptor::wait_read, kUse);
        if (!wec) continue;
        ec = wec;
      } else if (++in_a_row == kAcceptsPerTurn) {
        // A stream of connections lets the loop's other work in (the listener's close).
        in_a_row = 0;
        co_await asio::post(accept_ctx_.get_executor(), asio::use_awaitable_t<Executor>{});
      }
    } catch (const std::bad_alloc&) {
      // Nothing may escape the loop: that would end the process.
      ec = BoostCode(ENOMEM);
    }
    if (ec) {
      if (registry_.ShuttingDown()) co_return;
      Error err = BoostError("accept tcp " + listen_text_, ec);
      if (!temporaryAcceptError(ec)) {
        const std::lock_guard lock(mu_);
        accept_error_ = std::move(err);
        co_return;
      }
      delay = delay.count() == 0 ? milliseconds(5) : std::min(delay * 2, milliseconds(1000));
      logging::Print("http: Accept error: " + err.Message() + "; retrying in " + delayText(delay));
      retry_timer_->expires_after(delay);
      co_await retry_timer_->async_wait(kUse);
      if (registry_.ShuttingDown()) co_return;
      continue;
    }
    delay = milliseconds(0);
    const http::ConnId id = next_id_.fetch_add(1);
    try {
      std::string remote;
      AppendSockaddrText(remote, reinterpret_cast<const sockaddr*>(&peer));
      auto conn = std::make_unique<Conn>(registry_, *options_.handler, id,
                                         workers_[next_worker_]->get_executor(),
                                         std::move(accepted), protocol_, std::move(remote));
      conn->Register();
      Conn::Start(std::move(conn));
    } catch (const std::exception&) {
      // Out of memory: this connection is dropped, reported closed if it was recorded, and
      // the server goes on.
    }
    // The next loop takes the next connection; one that does not run yet starts now, while
    // the loop just handed a connection serves it.
    next_worker_ = (next_worker_ + 1) % loops_;
    if (next_worker_ >= workers_.size()) {
      const std::lock_guard lock(mu_);
      if (!startLoop()) next_worker_ = 0;
    }
  }
}

void Server::Impl::closeListener() {
  if (!acceptor_ || !retry_timer_) return;
  ErrorCode ec;
  acceptor_->close(ec);
  retry_timer_->cancel();
  if (ec) {
    const std::lock_guard lock(mu_);
    close_error_ = BoostError("close tcp " + listen_text_, ec);
  }
}

Status Server::Impl::Shutdown() {
  registry_.BeginShutdown();
  {
    std::unique_lock lock(mu_);
    if (listening_ == Listening::kAccepting) {
      asio::post(accept_ctx_, [this] { closeListener(); });
      cv_.wait(lock, [this] { return listening_ == Listening::kStopped; });
    }
  }

  // Connections turn idle or close on their own threads, which tell nobody; the shutdown
  // asks again after a wait that starts at 1 ms, so that a quiet server ends at once, and
  // doubles up to half a second, so that a long download costs two polls a second. The
  // jitter keeps several servers stopped together from polling in step.
  std::minstd_rand rng(std::random_device{}());
  auto interval = std::chrono::microseconds(1000);
  constexpr auto kMaxInterval = std::chrono::microseconds(500000);
  while (registry_.CloseClosable(std::time(nullptr)) != 0) {
    std::uniform_int_distribution<long> jitter(0, interval.count() / 10);
    std::this_thread::sleep_for(interval + std::chrono::microseconds(jitter(rng)));
    interval = std::min(interval * 2, kMaxInterval);
  }
  joinWorkers();

  const std::lock_guard lock(mu_);
  if (close_error_) return Fail(*close_error_);
  return {};
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;
Error Server::ListenAndServe() { return impl_->ListenAndServe(); }
Status Server::Shutdown() { return impl_->Shutdown(); }
uint16_t Server::BoundPort() const { return impl_->BoundPort(); }

bool IsServerClosed(const Error& err) {
  return err.Code() == std::error_code(1, serverClosedCategory());
}

}  // namespace platform::http_server
