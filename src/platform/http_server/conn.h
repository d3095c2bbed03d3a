// One accepted connection: reads request heads, runs the handler and sends responses
// until the connection ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/fs/unique_fd.h"
#include "platform/http/conn_state.h"
#include "platform/http/handler.h"
#include "platform/http/head_check.h"
#include "platform/http/request_target.h"
#include "platform/http_server/conn_registry.h"
#include "platform/http_server/exchange.h"
#include "platform/http_server/io.h"

namespace platform::http_server {

// Request body bytes that the server reads and discards after the handler so that the
// connection can be kept; a longer remainder closes the connection instead.
inline constexpr uint64_t kMaxDrainBytes = 256 << 10;

class Conn final : public ShutdownClosable {
 public:
  // `accepted` is a connected socket of `protocol`; it is opened on the loop of `ex`, an
  // io_context run by one thread, when the connection starts there.
  Conn(ConnRegistry& registry, const http::Handler& handler, http::ConnId id, const Executor& ex,
       fs::UniqueFd accepted, const asio::ip::tcp& protocol, std::string remote_addr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  http::ConnId Id() const { return id_; }

  void PostShutdownClose(std::time_t now) override;

  // Records the connection in the registry, which reports kNew. From then on its
  // destruction reports kClosed and forgets it, on every way out.
  void Register();

  // Starts serving the registered connection on its socket's executor until it ends.
  // Reports kActive and kIdle as requests come and go and kClosed once, last.
  static void Start(std::unique_ptr<Conn> conn);

 private:
  enum class HeadResult { kOk, kNeedMore, kQuiet, kBroken, kTooLarge, kBad, kBadVersion };
  enum class BodyResult { kDone, kUnread, kBroken };
  // What became of a request whose head was read.
  enum class Answer {
    kHandled,  // the handler (or the server, for OPTIONS *) has answered
    kRefused,  // the head is refused with refusal_
    kEnd,      // the connection ends without an answer
  };
  // How far serving got without waiting.
  enum class Step {
    kNext,   // a request was answered and the connection is kept: serve the next
    kPark,   // nothing left to read: wait for the next request
    kEnd,    // the connection is done with
    kAsync,  // the request must wait for the socket: a coroutine goes on from `stage_`
  };
  // Where a request's coroutine takes over from serving without waiting.
  enum class Stage {
    kHead,          // the head is incomplete: read on
    kError,         // the head is refused: answer with refusal_ and close
    kAfterHandler,  // the handler has run: offload, drain, then send
    kSend,          // the response is complete: send it
    kRest,          // the response went out in part: the rest is in the scratch text
    kClose,         // the response has gone: close gracefully
  };

  // Opens the socket with the accepted descriptor, on the connection's own loop; false
  // when it cannot be opened or has been closed meanwhile.
  bool open();
  // Serves requests without a coroutine for as long as none has to wait, then parks the
  // connection, ends it, or hands it to a coroutine.
  static void run(std::unique_ptr<Conn> conn);
  // Serves the next request, or reads one, as far as it goes without waiting.
  Step serveNext();
  Step serveBuffered();
  // Goes on with the request from `stage_` in a coroutine, then back to run.
  static void spawn(std::unique_ptr<Conn> conn);
  Task<bool> serveRest();
  // Lets the loop's other connections in before run goes on.
  static void yield(std::unique_ptr<Conn> conn);
  // The waits for readability, and the watch they use, are in conn_watch.cpp.
  // Waits for the socket to become readable holding no coroutine frame and no buffer:
  // an idle connection costs its socket, its registry entry, its readiness watch and this
  // object. The watch owns the connection until the socket is readable.
  void park(std::unique_ptr<Conn> conn);
  // The readiness watch: stays queued on the socket for the connection's life, so that
  // a wait after a read that found nothing costs no further system call (a wait through
  // Asio re-arms the descriptor with epoll_ctl every time).
  struct Watch;
  void startWatch();
  // Takes the watch off the socket, so that reads and waits through Asio may run.
  void stopWatch();
  // Tells the watch that the connection has gone.
  void detachWatch();
  // Completes when the socket may be readable: at once when it may already be.
  Task<void> waitReadable();
  // Reads what the socket holds into the buffer without waiting; returns the error or
  // EAGAIN's code once it holds nothing.
  ErrorCode readNow();
  Task<ErrorCode> readMore();

  // Logs an exception that ended serving, then closes the connection; its destruction
  // reports it closed.
  void finish(const std::exception_ptr& e);
  // Clears the exchange for the next request and starts its parser.
  void beginRequest();
  // Parses the buffered bytes of the head; kNeedMore when it goes on past them.
  HeadResult parseHead();
  Task<HeadResult> readHead();
  // Checks the head, builds the request from it and has it answered.
  Answer answerHead(HeadResult head);
  // Records `status` as the answer to the head.
  Answer refuse(int status);
  // Builds the request of a head that passed its checks, and has the handler answer it
  // (the server itself for OPTIONS *).
  Answer handle(const http::HeadFacts& facts, const http::RequestTarget& target);
  // Reports whether the request needs a coroutine after the handler: a job to offload or
  // a body to drain.
  bool needsWaitAfterHandler() const;
  // Reports whether the body the handler left unread is to be read and dropped, so that
  // the next request head is found: not when there is too much of it or the client waits
  // to be asked for it.
  bool drainable();
  Task<BodyResult> drainBody();
  // Completes the response once the handler has run and what it left has been read, and
  // frees the request's storage if `trim` (a head of kUntrimmedHead bytes or fewer, read
  // without waiting, grew none of it).
  void finishResponse(bool must_close, bool trim);
  // Sends the completed response without waiting, as far as the socket takes it.
  Step sendNow();
  // Decides how the connection goes on after the response that has been sent.
  Step afterResponse(BodyResult body);
  Task<void> sendError(int status);
  Task<void> closeGracefully();
  bool runHandler(const http::Request& req);
  void closeSocket();

  // Requests that arrived together (pipelined) are served one after the other without a
  // read; after this many the connection lets the loop's other connections in first.
  static constexpr unsigned kRequestsPerTurn = 16;

  ConnRegistry& registry_;
  const http::Handler& handler_;
  const http::ConnId id_;
  Socket socket_;
  fs::UniqueFd accepted_;  // the socket's descriptor until open() gives it to socket_
  const asio::ip::tcp protocol_;
  const std::string remote_addr_;

  std::unique_ptr<Exchange> x_;  // null while the connection is idle
  Watch* watch_ = nullptr;       // null once the watch has gone
  // The coroutine waiting for the socket to become readable, if any.
  std::move_only_function<void()> read_waiter_;
  unsigned turn_ = 0;  // requests served since the connection last waited on the loop
  Stage stage_ = Stage::kHead;
  int refusal_ = 0;  // the status of a refused head
  bool registered_ = false;
  // Whether the socket may hold bytes (or the peer's close) not read yet: set by every
  // readiness event, cleared by a read that found nothing or, once the events tell the
  // peer's close apart, by one that found less than it asked for.
  bool readable_ = true;
  // Whether the socket's readiness events tell the peer's close apart (ReportPeerClose),
  // so that a short read shows the socket empty.
  bool close_reported_ = false;
};

}  // namespace platform::http_server
