// Connection states reported to the connection-state observer.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::http {

// kHijacked is the state of a connection that a handler takes over from the server. No
// handler here does, so the server never reports it; it stays because observers (the
// idle tracker) are written for the full set of states and count it as active.
enum class ConnState { kNew, kActive, kIdle, kHijacked, kClosed };

// Identifies one connection for the whole of its life; no two live connections share one.
using ConnId = std::uint64_t;

// Called synchronously on every state change: kNew on the accepting side before any byte
// is read; kActive for each complete request head (or a failed head read that consumed
// bytes); kIdle after a response on a connection kept for the next request; kClosed once,
// last.
using ConnStateHook = std::function<void(ConnId, ConnState)>;

}  // namespace platform::http
