// One accepted connection: reads request heads, runs the handler and sends responses
// until the connection ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "platform/http/conn_state.h"
#include "platform/http/handler.h"
#include "platform/http_server/conn_registry.h"
#include "platform/http_server/exchange.h"
#include "platform/http_server/io.h"

namespace platform::http {

// Request body bytes that the server reads and discards after the handler so that the
// connection can be kept; a longer remainder closes the connection instead.
inline constexpr uint64_t kMaxDrainBytes = 256 << 10;

class HeadParser;

class Conn final : public ShutdownClosable {
 public:
  // `socket` must belong to an io_context run by one thread.
  Conn(ConnRegistry& registry, const Handler& handler, ConnId id, Socket socket,
       std::string remote_addr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ConnId Id() const { return id_; }

  void PostShutdownClose(std::time_t now) override;

  // Records the connection in the registry, which reports kNew. From then on its
  // destruction reports kClosed and forgets it, on every way out.
  void Register();

  // Starts serving the registered connection on its socket's executor until it ends.
  // Reports kActive and kIdle as requests come and go and kClosed once, last.
  static void Start(std::unique_ptr<Conn> conn);

 private:
  enum class HeadResult { kOk, kQuiet, kBroken, kTooLarge, kBad, kBadVersion };
  enum class BodyResult { kDone, kUnread, kBroken };

  // Serves the requests that arrive while the connection is busy. Returns true once it
  // waits for its next request with nothing buffered, to be parked; false once it ends.
  Task<bool> serve();
  // Runs serve in a coroutine of its own, then parks or ends the connection.
  static void spawn(std::unique_ptr<Conn> conn);
  // Waits for the socket to become readable holding no coroutine frame, no buffer and
  // no allocation: an idle connection costs its socket, its registry entry and this
  // object. The wait owns the connection until it completes.
  static void park(std::unique_ptr<Conn> conn);
  struct Readable;
  // Reads one request head, runs the handler and sends the response. Returns whether the
  // connection goes on to the next request.
  Task<bool> serveRequest();
  // Logs an exception that ended serve, then closes the connection; its destruction
  // reports it closed.
  void finish(const std::exception_ptr& e);
  Task<HeadResult> readHead(HeadParser& parser, bool& took_bytes);
  HeadResult classifyVersionError(bool& need_more) const;
  Task<BodyResult> drainBody(HeadParser& parser);
  Task<ErrorCode> readMore();
  Task<void> sendError(std::string_view status);
  Task<void> closeGracefully();
  bool runHandler(const Request& req);
  void closeSocket();

  // Requests that arrived together (pipelined) are served one after the other without a
  // read; after this many the connection lets the loop's other connections in first.
  static constexpr unsigned kRequestsPerTurn = 16;

  ConnRegistry& registry_;
  const Handler& handler_;
  const ConnId id_;
  Socket socket_;
  const std::string remote_addr_;

  std::unique_ptr<Exchange> x_;  // null while the connection is idle
  unsigned turn_ = 0;            // requests served since the connection last waited on the loop
  bool registered_ = false;
  // Room for the one wait a parked connection has pending, so that parking allocates
  // nothing. A block of the loop's recycled memory would serve as well for speed, but
  // such blocks are sized for the largest operation that used them and would be held
  // for as long as the connection idles: 0.64 KiB an idle connection then, 0.48 here.
  bool wait_room_taken_ = false;
  alignas(std::max_align_t) std::array<std::byte, 96> wait_room_;
};

}  // namespace platform::http
