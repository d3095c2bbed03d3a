// The entry point: reads the command line, starts serving and shuts down gracefully.
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/app_config.h"
#include "platform/http/server.h"
#include "platform/logging/log.h"
#include "platform/sync/interrupt.h"
#include "platform/sync/notice.h"
#include "platform/text/quote.h"
#include "server/headers.h"
#include "server/server.h"
#include "tracker/tracker.h"

namespace {

namespace http = platform::http;
namespace logging = platform::logging;
namespace sync = platform::sync;

struct Options {
  std::string dir;
  std::string port = "8100";
  std::uint64_t seconds = 0;
  server::HeaderList headers;
};

// Reads "-name value" pairs; the full option syntax comes with the option parser.
Options parseOptions(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "flag needs an argument: %s\n", name.c_str());
      std::exit(2);
    }
    const std::string value = argv[++i];
    if (name == "-d") {
      opts.dir = value;
    } else if (name == "-p") {
      opts.port = value;
    } else if (name == "-t") {
      char* end = nullptr;
      opts.seconds = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') {
        std::fprintf(stderr, "invalid value \"%s\" for flag -t: parse error\n", value.c_str());
        std::exit(2);
      }
    } else if (name == "-header") {
      if (auto st = opts.headers.Set(value); !st) {
        std::fprintf(stderr, "invalid value %s for flag -header: %s\n",
                     platform::text::Quote(value).c_str(), st.error().Message().c_str());
        std::exit(2);
      }
    } else {
      std::fprintf(stderr, "flag provided but not defined: %s\n", name.c_str());
      std::exit(2);
    }
  }
  return opts;
}

void shutdown(http::Server& httpServer) {
  logging::Print("Shutting down");
  if (auto st = httpServer.Shutdown(); !st) {
    logging::Fatal("Shutdown, " + st.error().Message());
  }
}

void run(const std::string& dir, const std::string& port, std::uint64_t seconds,
         const server::HeaderList& headers) {
  const config::AppConfig cfg = config::NewAppConfig(dir);

  // From here on an interrupt is queued instead of ending the process. No other thread
  // exists yet, so every thread started later inherits the blocked signal.
  sync::InterruptSubscription interrupts;

  const std::unique_ptr<tracker::IdleTracker> idle = tracker::NewIdleTracker(seconds);
  sync::Notice completed;

  const auto handler = server::NewHandler(cfg.Locations);
  auto wrapped = server::AddHeaders(headers, handler);

  http::Server httpServer(http::Server::Options{
      .addr = ":" + port,
      .handler = std::move(wrapped),
      .conn_state = [&idle](http::ConnId conn, http::ConnState state) {
        idle->ConnState(conn, state);
      },
      .threads = 0,
  });

  std::thread watcher([&] {
    sync::WaitAny({&interrupts.Queue(), &idle->Done()});
    shutdown(httpServer);
    completed.Post();
  });

  const platform::Error err = httpServer.ListenAndServe();
  if (!http::IsServerClosed(err)) logging::Fatal("ListenAndServer, " + err.Message());

  sync::WaitAny({&completed});
  watcher.join();
}

}  // namespace

int main(int argc, char** argv) {
  // Whole ZIP entries are held in memory while they are sent. With a fixed threshold such
  // large buffers are mapped on their own and go back to the system when freed; with the
  // default, which rises after the first large free, a burst of large responses would
  // leave the heap at its peak for the rest of the process's life.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  Options opts = parseOptions(argc, argv);
  run(opts.dir, opts.port, opts.seconds, opts.headers);
  return 0;
}
