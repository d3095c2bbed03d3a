#include "platform/http_server/exchange.h"

#include <algorithm>
#include <vector>

#include "platform/memory/policy.h"

namespace platform::http_server {
namespace {

std::vector<std::unique_ptr<Exchange>>& spares() {
  thread_local std::vector<std::unique_ptr<Exchange>> s;
  return s;
}

// Frees `s` when a request grew it past what is kept; returns the bytes freed.
size_t trimText(std::string& s) {
  const size_t n = s.capacity();
  if (n <= memory::kKeepRequestText) return 0;
  std::string().swap(s);
  return n;
}

}  // namespace

std::unique_ptr<Exchange> TakeExchange() {
  auto& s = spares();
  if (s.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> x = std::move(s.back());
  s.pop_back();
  return x;
}

void TrimRequestStorage(Exchange& x) {
  size_t freed = 0;
  if (const size_t held = x.buffer.capacity(); held > memory::kKeepReadBuffer) {
    x.buffer.shrink_to_fit();
    freed += held - x.buffer.capacity();
  }
  if (x.header.Size() > memory::kKeepHeaderFields ||
      x.header.TextCapacity() > memory::kKeepHeaderText) {
    freed += x.header.TextCapacity();
    x.header = http::Header();
  }
  // One look at the largest first: mostly none has grown.
  if (std::max({x.method.capacity(), x.target.capacity(), x.path_storage.capacity(),
                x.scratch.capacity()}) > memory::kKeepRequestText) {
    for (std::string* text : {&x.method, &x.target, &x.path_storage, &x.scratch}) {
      freed += trimText(*text);
    }
  }
  if (freed > 0) memory::NoteStorageFreed(freed);
}

void GiveExchange(std::unique_ptr<Exchange> x) {
  if (!x) return;
  x->response.Release();
  x->buffer.clear();
  // Trimmed even when it is freed, so that what a burst grew counts towards a trim.
  TrimRequestStorage(*x);
  auto& s = spares();
  if (s.size() >= memory::kMaxSpareExchanges) return;
  x->header.Clear();
  try {
    s.push_back(std::move(x));
  } catch (const std::bad_alloc&) {
    // The exchange is freed instead, which is what was wanted of memory anyway.
  }
}

size_t internal::SpareExchanges() { return spares().size(); }

}  // namespace platform::http_server
