// Both ends of a loopback TCP connection on one io_context, for tests of the code that
// sends and watches a connection's socket.
#pragma once

#include "platform/http_server/io.h"

namespace platform::http::testing {

// The server's end is in non-blocking mode, as the server keeps its connections.
struct ConnectedPair {
  explicit ConnectedPair(asio::io_context& ctx)
      : acceptor(ctx.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}),
        client(ctx.get_executor()),
        server(ctx.get_executor()) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    server.native_non_blocking(true);
  }
  Acceptor acceptor;
  Socket client;
  Socket server;
};

}  // namespace platform::http::testing
