/*
 * Keeps used Exchange objects in a per-thread list without locking, so their memory can be reused:
 * TakeExchange pops the latest or makes one, GiveExchange empties and stores it.
 */
#include "platform/http/exchange.h"

#include <vector>

#include "platform/memory/policy.h"

namespace platform::http {
namespace {

std::vector<std::unique_ptr<Exchange>>& spares() {
  thread_local std::vector<std::unique_ptr<Exchange>> s;
  return s;
}

}  // namespace

std::unique_ptr<Exchange> TakeExchange() {
  auto& s = spares();
  if (s.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> x = std::move(s.back());
  s.pop_back();
  return x;
}

void TrimRequest(Exchange& x) {
  if (x.buffer.capacity() > memory::kKeepReadBuffer) x.buffer.shrink_to_fit();
  if (x.header.Size() > memory::kKeepHeaderFields) x.header = Header();
}

void GiveExchange(std::unique_ptr<Exchange> x) {
  if (!x) return;
  auto& s = spares();
  // When the list is full, returning here destroys `x`.
  if (s.size() >= memory::kMaxSpareExchanges) return;
  x->response.Release();
  x->buffer.clear();
  // Runs after the buffer is cleared, as shrink_to_fit keeps room for contents, but before the
  // header is, as its field count decides the trim.
  TrimRequest(*x);
  x->header.Clear();
  try {
    s.push_back(std::move(x));
  } catch (const std::bad_alloc&) {
    // The exchange is freed instead, which is what was wanted of memory anyway.
  }
}

size_t internal::SpareExchanges() { return spares().size(); }

}  // namespace platform::http
