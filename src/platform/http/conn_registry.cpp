#include "platform/http/conn_registry.h"

namespace platform::http {

// A connection still waiting for its first request head is given this long before the
// shutdown closes it.
constexpr std::time_t kNewGraceSeconds = 5;

bool ConnRegistry::closable(const Record& r, std::time_t now) {
  switch (r.phase) {
    case Phase::kIdle:
    case Phase::kClosing:
      return true;
    case Phase::kNew:
      return r.since < now - kNewGraceSeconds;
    case Phase::kActive:
      return false;
  }
  return false;
}

void ConnRegistry::Add(ConnId id, ShutdownClosable* conn) {
  {
    const std::lock_guard lock(mu_);
    conns_.insert_or_assign(id, Record{Phase::kNew, std::time(nullptr), conn});
  }
  if (hook_) hook_(id, ConnState::kNew);
}

void ConnRegistry::Report(ConnId id, ConnState state) {
  const Phase phase = state == ConnState::kIdle ? Phase::kIdle : Phase::kActive;
  {
    const std::lock_guard lock(mu_);
    if (auto it = conns_.find(id); it != conns_.end()) {
      it->second.phase = phase;
      it->second.since = std::time(nullptr);
    }
  }
  if (hook_) hook_(id, state);
}

void ConnRegistry::MarkClosing(ConnId id) {
  const std::lock_guard lock(mu_);
  if (auto it = conns_.find(id); it != conns_.end()) {
    it->second.phase = Phase::kClosing;
    it->second.since = std::time(nullptr);
  }
}

void ConnRegistry::Remove(ConnId id) {
  // Report first: once the record is gone the shutdown may finish, and the report must
  // not come after that.
  if (hook_) hook_(id, ConnState::kClosed);
  const std::lock_guard lock(mu_);
  conns_.erase(id);
}

size_t ConnRegistry::CloseIdle(std::time_t now) {
  const std::lock_guard lock(mu_);
  for (const auto& [id, record] : conns_) {
    if (closable(record, now)) record.conn->PostShutdownClose(now);
  }
  return conns_.size();
}

ShutdownClosable* ConnRegistry::Closable(ConnId id, std::time_t now) const {
  const std::lock_guard lock(mu_);
  const auto it = conns_.find(id);
  if (it == conns_.end() || !closable(it->second, now)) return nullptr;
  return it->second.conn;
}

size_t ConnRegistry::Size() const {
  const std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace platform::http
