#include "platform/http/exchange.h"

#include <vector>

namespace platform::http {
namespace {

// Enough spares for every connection of a busy thread that is reading or sending at one
// moment; beyond this, exchanges freed after a burst go back to the allocator.
constexpr size_t kMaxSpares = 256;

// Storage that grew past these sizes for one request is freed rather than kept.
constexpr size_t kKeepBufferCapacity = 64 << 10;
constexpr size_t kKeepHeaderFields = 128;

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
  if (x.buffer.capacity() > kKeepBufferCapacity) x.buffer.shrink_to_fit();
  if (x.header.Size() > kKeepHeaderFields) x.header = Header();
}

void GiveExchange(std::unique_ptr<Exchange> x) {
  if (!x) return;
  auto& s = spares();
  if (s.size() >= kMaxSpares) return;
  x->response.Release();
  x->buffer.clear();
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
