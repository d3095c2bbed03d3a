// Both ends of a loopback TCP connection on one io_context, for tests of the code that
// sends and watches a connection's socket.
#pragma once

#include "platform/http_server/io.h"

namespace testing_support {

// The server's end is in non-blocking mode, as the server keeps its connections.
struct ConnectedPair {
  explicit ConnectedPair(platform::http_server::asio::io_context& ctx)
      : acceptor(ctx.get_executor(),
                 {platform::http_server::asio::ip::make_address("127.0.0.1"), 0}),
        client(ctx.get_executor()),
        server(ctx.get_executor()) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    server.native_non_blocking(true);
  }
  platform::http_server::Acceptor acceptor;
  platform::http_server::Socket client;
  platform::http_server::Socket server;
};

}  // namespace testing_support
