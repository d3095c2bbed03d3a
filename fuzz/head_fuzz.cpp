// Feeds the same bytes to the quick head parser and to Beast's, and stops when the quick
// one takes a head that Beast refuses, or splits it otherwise: another method, target,
// version, field list (names and values in order), count of Host fields, keep-alive
// answer or head length, or a body where it saw none. A head it refuses goes to Beast
// in the server, so its refusals need no check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.h"
#include "platform/http_server/head_parser.h"

namespace {

namespace http = platform::http;

struct Parsed {
  std::string method, target;
  http::Header header;
  std::vector<std::pair<std::string, std::string>> fields;
};

[[noreturn]] void fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Parsed q;
  http::HeadParser quick(q.method, q.target, q.header, 1 << 20);
  const size_t taken = quick.TryQuick(bytes);
  if (taken == 0) {
    // Refused: nothing may have been kept.
    if (quick.Quick() || !q.header.Empty()) fail();
    return 0;
  }
  if (taken > size || !quick.Quick() || !quick.Done()) fail();

  Parsed b;
  http::HeadParser beast(b.method, b.target, b.header, 1 << 20);
  beast.eager(false);
  beast.body_limit(boost::none);
  beast.header_limit(1 << 20);
  boost::beast::error_code ec;
  const size_t n = beast.put(boost::asio::const_buffer(data, size), ec);
  if (ec || !beast.is_header_done() || n != taken) fail();
  if (!beast.is_done() || beast.chunked() || beast.content_length() ||
      beast.HasTransferEncoding() || beast.ExpectsContinue()) {
    fail();
  }
  if (q.method != b.method || q.target != b.target) fail();
  if (quick.Version() != beast.Version() || quick.HostFields() != beast.HostFields()) fail();
  if (quick.KeepAlive() != beast.keep_alive()) fail();
  if (q.header.Size() != b.header.Size()) fail();
  for (auto i = q.header.begin(), j = b.header.begin(); i != q.header.end(); ++i, ++j) {
    if (i->name != j->name || i->value != j->value || i->valid_name != j->valid_name) fail();
  }
  return 0;
}
