#include "platform/http_server/conn_registry.h"

namespace platform::http_server {

// A connection still waiting for its first request head is given this long before the
// shutdown closes it.
constexpr std::time_t kNewGraceSeconds = 5;

void ConnRegistry::record(ShutdownClosable& conn, Phase phase) {
  // Only a new connection's time is asked for; the others' would cost every request a
  // clock read for nothing.
  if (phase == kNew) conn.since_.store(std::time(nullptr), std::memory_order_relaxed);
  conn.phase_.store(phase, std::memory_order_release);
}

bool ConnRegistry::closable(const ShutdownClosable& conn, std::time_t now) {
  switch (conn.phase_.load(std::memory_order_acquire)) {
    case kIdle:
    case kClosing:
      return true;
    case kNew:
      return conn.since_.load(std::memory_order_relaxed) < now - kNewGraceSeconds;
    default:
      return false;
  }
}

void ConnRegistry::Add(http::ConnId id, ShutdownClosable* conn) {
  record(*conn, kNew);
  {
    const std::lock_guard lock(mu_);
    conns_.insert_or_assign(id, conn);
  }
  if (hook_) hook_(id, http::ConnState::kNew);
}

void ConnRegistry::Report(ShutdownClosable& conn, http::ConnId id, http::ConnState state) {
  record(conn, state == http::ConnState::kIdle ? kIdle : kActive);
  if (hook_) hook_(id, state);
}

void ConnRegistry::MarkClosing(ShutdownClosable& conn) { record(conn, kClosing); }

void ConnRegistry::Remove(http::ConnId id) {
  // Report first: once the record is gone the shutdown may finish, and the report must
  // not come after that.
  if (hook_) hook_(id, http::ConnState::kClosed);
  const std::lock_guard lock(mu_);
  conns_.erase(id);
}

size_t ConnRegistry::CloseClosable(std::time_t now) {
  const std::lock_guard lock(mu_);
  for (const auto& [id, conn] : conns_) {
    if (closable(*conn, now)) conn->PostShutdownClose(now);
  }
  return conns_.size();
}

ShutdownClosable* ConnRegistry::Closable(http::ConnId id, std::time_t now) const {
  const std::lock_guard lock(mu_);
  const auto it = conns_.find(id);
  if (it == conns_.end() || !closable(*it->second, now)) return nullptr;
  return it->second;
}

size_t ConnRegistry::Size() const {
  const std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace platform::http_server
