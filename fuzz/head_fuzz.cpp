// Feeds the same bytes to the quick head parser and to Beast's, and stops when the quick
// one takes a head that Beast refuses, or splits it otherwise: another method, target,
// version, field list (names and values in order), count of Host fields, keep-alive
// answer or head length, or a body where it saw none, or facts for the head checks. A
// head it refuses goes to Beast in the server, so its refusals need no check. The head
// checks run on every head Beast takes, and decide the same for both parsers' facts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/head_check.h"
#include "platform/http/header.h"
#include "platform/http_server/head_parser.h"

namespace {

namespace http = platform::http;
namespace http_server = platform::http_server;

struct Parsed {
  std::string method, target;
  http::Header header;
  std::vector<std::pair<std::string, std::string>> fields;
};

[[noreturn]] void fail() { std::abort(); }

bool sameFacts(const http::HeadFacts& a, const http::HeadFacts& b) {
  return a.minor == b.minor && a.host_fields == b.host_fields && a.host == b.host &&
         a.transfer_encoding == b.transfer_encoding && a.chunked == b.chunked &&
         a.unknown_coding == b.unknown_coding && a.target == b.target;
}

// CheckHead's answer: the status it refuses with, or 0 and what the target parsed into.
std::string checked(const http::HeadFacts& facts) {
  std::string storage, scratch;
  const auto target = http::CheckHead(facts, storage, scratch);
  if (!target) return std::to_string(target.error());
  return "0 " + std::string(target->host) + " " + std::string(target->url.path) + " " +
         std::string(target->url.raw_path) + " " + std::string(target->url.raw_query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Parsed q;
  http_server::HeadParser quick(q.method, q.target, q.header, 1 << 20);
  const size_t taken = quick.TryQuick(bytes);
  // Refused: nothing may have been kept.
  if (taken == 0 && (quick.Quick() || !q.header.Empty())) fail();
  if (taken > size || (taken > 0 && (!quick.Quick() || !quick.Done()))) fail();

  Parsed b;
  http_server::HeadParser beast(b.method, b.target, b.header, 1 << 20);
  beast.eager(false);
  beast.body_limit(boost::none);
  beast.header_limit(1 << 20);
  boost::beast::error_code ec;
  const size_t n = beast.put(boost::asio::const_buffer(data, size), ec);
  if (taken == 0) {
    if (!ec && beast.is_header_done()) (void)checked(beast.Facts());
    return 0;
  }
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
  if (!sameFacts(quick.Facts(), beast.Facts()) ||
      checked(quick.Facts()) != checked(beast.Facts())) {
    fail();
  }
  return 0;
}
