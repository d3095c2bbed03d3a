// The entry point: reads the command line, starts serving and shuts down gracefully.
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "config/app_config.h"
#include "platform/flag/flag_set.h"
#include "platform/http_server/server.h"
#include "platform/logging/log.h"
#include "platform/memory/policy.h"
#include "platform/sync/interrupt.h"
#include "platform/sync/notice.h"
#include "server/headers.h"
#include "server/routes.h"
#include "tracker/tracker.h"

namespace {

namespace flag = platform::flag;
namespace http = platform::http;
namespace http_server = platform::http_server;
namespace logging = platform::logging;
namespace sync = platform::sync;

struct Options {
  std::string dir;
  std::string port = "8100";
  std::uint64_t seconds = 0;
  server::HeaderList headers;
};

// Lets the option parser fill a HeaderList, one header per -header.
class HeaderListValue final : public flag::Value {
 public:
  explicit HeaderListValue(server::HeaderList& list) : list_(list) {}
  platform::Status Set(std::string_view text) override { return list_.Set(text); }
  std::string String() const override { return list_.String(); }
  bool IsZero() const override { return list_.Headers().empty(); }

 private:
  server::HeaderList& list_;
};

// Raises the soft limit on open descriptors to the hard limit. The soft limit a shell
// gives (often 1,024) would let about a thousand idle clients, which no time-out ever
// ends, lock everyone else out.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

void shutdown(http_server::Server& httpServer) {
  logging::Print("Shutting down");
  if (auto st = httpServer.Shutdown(); !st) {
    logging::Fatal("Shutdown, " + st.error().Message());
  }
}

void run(const std::string& dir, const std::string& port, std::uint64_t seconds,
         const server::HeaderList& headers) {
  raiseDescriptorLimit();
  const config::AppConfig cfg = config::NewAppConfig(dir);

  // From here on an interrupt is queued instead of ending the process. No other thread
  // exists yet, so every thread started later inherits the blocked signal.
  sync::InterruptSubscription interrupts;

  const std::unique_ptr<tracker::IdleTracker> idle = tracker::NewIdleTracker(seconds);
  sync::Notice completed;

  const auto handler = server::NewHandler(cfg.Locations);
  auto wrapped = server::AddHeaders(headers, handler);

  http_server::Server httpServer(http_server::Server::Options{
      .addr = ":" + port,
      .handler = std::move(wrapped),
      .conn_state = [&idle](http::ConnId conn,
                            http::ConnState state) { idle->ConnState(conn, state); },
      .threads = 0,
  });

  std::thread watcher([&] {
    sync::WaitAny({&interrupts.Queue(), &idle->Done()});
    shutdown(httpServer);
    completed.Post();
  });

  const platform::Error err = httpServer.ListenAndServe();
  if (!http_server::IsServerClosed(err)) logging::Fatal("ListenAndServer, " + err.Message());

  sync::WaitAny({&completed});
  watcher.join();
}

}  // namespace

int main(int argc, char** argv) {
  platform::memory::ApplyHeapPolicy();
  Options opts;
  flag::FlagSet flags(argc > 0 ? argv[0] : "vondralith");
  flags.String("d", &opts.dir, "the directory of files to host");
  flags.String("p", &opts.port, "port to serve on");
  flags.Uint("t", &opts.seconds, "duration before shutdown while inactive (0 \u2013 disable)");
  HeaderListValue header_value(opts.headers);
  flags.Var("header", &header_value, "add header in 'name: value' format");
  flags.ParseOrExit(argc, argv);
  run(opts.dir, opts.port, opts.seconds, opts.headers);
  return 0;
}
