// The server's record of its open connections: their states, for the hook and for the
// graceful shutdown.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "platform/http/conn_state.h"

namespace platform::http_server {

// A connection that the graceful shutdown can close from another thread.
class ShutdownClosable {
 public:
  // Asks the connection to close on its own thread if the registry still finds it
  // closable at `now` by then.
  virtual void PostShutdownClose(std::time_t now) = 0;

 protected:
  ~ShutdownClosable() = default;

 private:
  friend class ConnRegistry;

  // The connection's state as the shutdown sees it, kept here so that recording a state
  // takes no lock: written on the connection's own thread, read by the shutdown.
  std::atomic<int> phase_{0};
  std::atomic<std::time_t> since_{0};
};

class ConnRegistry {
 public:
  explicit ConnRegistry(http::ConnStateHook hook) : hook_(std::move(hook)) {}
  ConnRegistry(const ConnRegistry&) = delete;
  ConnRegistry& operator=(const ConnRegistry&) = delete;

  // Marks the start of the shutdown; from now on no connection is kept after a response.
  void BeginShutdown() { shutting_down_.store(true, std::memory_order_release); }
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }

  // Records a newly accepted connection and reports kNew.
  void Add(http::ConnId id, ShutdownClosable* conn);
  // Records and reports kActive or kIdle for `conn`, recorded as `id`. Call it on the
  // connection's own thread.
  void Report(ShutdownClosable& conn, http::ConnId id, http::ConnState state);
  // Records that `conn` has sent its last response and is closing; the shutdown may
  // close it at once. Nothing is reported. Call it on the connection's own thread.
  void MarkClosing(ShutdownClosable& conn);
  // Reports kClosed and forgets the connection.
  void Remove(http::ConnId id);
  // Stops every report from now on, for a server that goes away with connections open.
  // Call it only once no connection's thread runs.
  void Detach() { hook_ = nullptr; }

  // Asks every connection that is idle, closing, or new for more than 5 seconds at
  // `now` to close. Returns the number of connections still recorded.
  size_t CloseClosable(std::time_t now);

  // Returns the connection if the shutdown may close it at `now`, else null. Call it on
  // the connection's own thread, where its state cannot change meanwhile.
  ShutdownClosable* Closable(http::ConnId id, std::time_t now) const;

  size_t Size() const;

 private:
  enum Phase { kNew, kActive, kIdle, kClosing };
  static void record(ShutdownClosable& conn, Phase phase);
  static bool closable(const ShutdownClosable& conn, std::time_t now);

  http::ConnStateHook hook_;
  std::atomic<bool> shutting_down_{false};
  mutable std::mutex mu_;
  std::unordered_map<http::ConnId, ShutdownClosable*> conns_;
};

}  // namespace platform::http_server
