// The server's record of its open connections: their states, for the hook and for the
// graceful shutdown.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "platform/http/conn_state.h"

namespace platform::http {

// A connection that the graceful shutdown can close from another thread.
class ShutdownClosable {
 public:
  // Asks the connection to close on its own thread if the registry still finds it
  // closable at `now` by then.
  virtual void PostShutdownClose(std::time_t now) = 0;

 protected:
  ~ShutdownClosable() = default;
};

class ConnRegistry {
 public:
  explicit ConnRegistry(ConnStateHook hook) : hook_(std::move(hook)) {}
  ConnRegistry(const ConnRegistry&) = delete;
  ConnRegistry& operator=(const ConnRegistry&) = delete;

  // Marks the start of the shutdown; from now on no connection is kept after a response.
  void BeginShutdown() { shutting_down_.store(true, std::memory_order_release); }
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }

  // Records a newly accepted connection and reports kNew.
  void Add(ConnId id, ShutdownClosable* conn);
  // Records and reports kActive or kIdle.
  void Report(ConnId id, ConnState state);
  // Records that the connection has sent its last response and is closing; the shutdown
  // may close it at once. Nothing is reported.
  void MarkClosing(ConnId id);
  // Reports kClosed and forgets the connection.
  void Remove(ConnId id);

  // Asks every connection that is idle, closing, or new for more than 5 seconds at
  // `now` to close. Returns the number of connections still recorded.
  size_t CloseIdle(std::time_t now);

  // Returns the connection if the shutdown may close it at `now`, else null. Call it on
  // the connection's own thread, where its state cannot change meanwhile.
  ShutdownClosable* Closable(ConnId id, std::time_t now) const;

  size_t Size() const;

 private:
  enum class Phase { kNew, kActive, kIdle, kClosing };
  struct Record {
    Phase phase;
    std::time_t since;
    ShutdownClosable* conn;
  };
  static bool closable(const Record& r, std::time_t now);

  ConnStateHook hook_;
  std::atomic<bool> shutting_down_{false};
  mutable std::mutex mu_;
  std::unordered_map<ConnId, Record> conns_;
};

}  // namespace platform::http
