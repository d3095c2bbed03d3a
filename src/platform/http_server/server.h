// The HTTP/1.0 and HTTP/1.1 server: listener, accept loop, connections, graceful shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http/conn_state.h"
#include "platform/http/handler.h"

namespace platform::http_server {

class Server {
 public:
  struct Options {
    std::string addr;                // "host:port"; an empty host means every local address
    http::HandlerPtr handler;        // the only handler; without one, every request gets a bare 404
    http::ConnStateHook conn_state;  // may be empty
    unsigned threads = 0;            // event-loop threads; 0 means one per usable core
  };

  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and serves until Shutdown is called. Returns the server-closed
  // error (see IsServerClosed) once a shutdown has begun, also when it began before this
  // call; any other result is a failure to bind or to accept.
  Error ListenAndServe();

  // Closes the listeners at once, then closes idle connections and connections that have
  // been new for more than 5 seconds, polling until no connection is left; busy
  // connections finish their response and close. There is no deadline. Fails only when
  // closing a listener failed.
  Status Shutdown();

  // Returns the port that ListenAndServe has bound, or 0 before it has bound one; with
  // port 0 in the address this is the port the system chose.
  uint16_t BoundPort() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Reports whether `err` is the result of ListenAndServe after a shutdown began.
bool IsServerClosed(const Error& err);

}  // namespace platform::http_server
