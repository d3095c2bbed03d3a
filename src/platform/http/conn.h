// One accepted connection: reads request heads, runs the handler and sends responses
// until the connection ends.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/conn_registry.h"
#include "platform/http/conn_state.h"
#include "platform/http/handler.h"
#include "platform/http/header.h"
#include "platform/http/io.h"
#include "platform/http/response.h"

namespace platform::http {

// The longest request head read, margin included; a longer one is answered with 431.
inline constexpr size_t kMaxHeadBytes = (1 << 20) + 4096;

// Request body bytes that the server reads and discards after the handler so that the
// connection can be kept; a longer remainder closes the connection instead.
inline constexpr uint64_t kMaxDrainBytes = 256 << 10;

class HeadParser;

class Conn final : public ShutdownClosable {
 public:
  // `socket` must belong to an io_context run by one thread.
  Conn(ConnRegistry& registry, const Handler& handler, ConnId id, Socket socket,
       std::string remote_addr);

  ConnId Id() const { return id_; }

  void PostShutdownClose(std::time_t now) override;

  // Serves the connection until it ends. Reports kActive and kIdle as requests come
  // and go and kClosed once, last, leaving the registry then. The caller must already
  // have added the connection to the registry. Never throws.
  static Task<void> Serve(std::unique_ptr<Conn> conn);

 private:
  enum class HeadResult { kOk, kQuiet, kBroken, kTooLarge, kBad, kBadVersion };
  enum class BodyResult { kDone, kUnread, kBroken };

  Task<void> serve();
  Task<HeadResult> readHead(HeadParser& parser, bool& took_bytes);
  HeadResult classifyVersionError(bool& need_more) const;
  Task<BodyResult> drainBody(HeadParser& parser);
  Task<ErrorCode> readMore();
  Task<void> sendError(std::string_view status);
  Task<void> closeGracefully();
  bool runHandler(const Request& req);
  void closeSocket();

  ConnRegistry& registry_;
  const Handler& handler_;
  const ConnId id_;
  Socket socket_;
  const std::string remote_addr_;

  boost::beast::flat_buffer buffer_;
  std::string method_;
  std::string target_;
  Header header_;
  std::string path_storage_;
  std::string scratch_;
  Response response_;
};

}  // namespace platform::http
