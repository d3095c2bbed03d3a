// One accepted connection: reads request heads, runs the handler and sends responses
// until the connection ends.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "platform/http/conn_registry.h"
#include "platform/http/conn_state.h"
#include "platform/http/exchange.h"
#include "platform/http/handler.h"
#include "platform/http/io.h"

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

  // Starts serving the connection on its socket's executor until it ends. Reports
  // kActive and kIdle as requests come and go and kClosed once, last, leaving the
  // registry then. The caller must already have added the connection to the registry.
  // Throws only std::bad_alloc, having closed the connection without a report.
  static void Start(std::unique_ptr<Conn> conn);

 private:
  enum class HeadResult { kOk, kQuiet, kBroken, kTooLarge, kBad, kBadVersion };
  enum class BodyResult { kDone, kUnread, kBroken };

  Task<void> serve();
  // Reads one request head, runs the handler and sends the response. Returns whether the
  // connection goes on to the next request.
  Task<bool> serveRequest();
  // Logs an exception that ended serve, then closes the connection and reports it.
  void finish(const std::exception_ptr& e);
  Task<HeadResult> readHead(HeadParser& parser, bool& took_bytes);
  HeadResult classifyVersionError(bool& need_more) const;
  Task<BodyResult> drainBody(HeadParser& parser);
  Task<ErrorCode> readMore();
  Task<void> sendError(std::string_view status);
  Task<void> closeGracefully();
  bool runHandler(const Request& req);
  void closeSocket();

  // Room for the first bytes of a request that an idle connection waits for, holding no
  // exchange. Most request heads fit whole and then take one read as with a full buffer.
  static constexpr size_t kFirstBytes = 256;
  // Requests that arrived together (pipelined) are served one after the other without a
  // read; after this many the connection lets the loop's other connections in first.
  static constexpr unsigned kRequestsPerTurn = 16;

  ConnRegistry& registry_;
  const Handler& handler_;
  const ConnId id_;
  Socket socket_;
  const std::string remote_addr_;

  std::unique_ptr<Exchange> x_;  // null while the connection is idle
  std::array<char, kFirstBytes> first_bytes_;
  unsigned turn_ = 0;  // requests served since the connection last waited on the loop
};

}  // namespace platform::http
