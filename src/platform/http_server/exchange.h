// The storage a connection needs only while it has a request in hand: the read buffer,
// the request head and the response. Each event-loop thread keeps spare ones, so that a
// connection takes one when bytes arrive and gives it back when it goes idle, and an idle
// connection holds none of it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/header.h"
#include "platform/http/response.h"
#include "platform/http_server/head_parser.h"

namespace platform::http_server {

// The longest request head read, margin included; a longer one is answered with 431.
inline constexpr size_t kMaxHeadBytes = (1 << 20) + 4096;

// The most bytes one read asks for while a head or body is read.
inline constexpr size_t kReadChunk = 16 << 10;

struct Exchange {
  Exchange() : buffer(kMaxHeadBytes + kReadChunk) {}

  boost::beast::flat_buffer buffer;  // bytes read and not yet parsed
  std::string method;
  std::string target;
  http::Header header;
  std::string path_storage;
  std::string scratch;
  http::Response response;
  // The parser of the request in hand, which reads the head and then counts the body;
  // every request emplaces its own before any other use.
  std::optional<HeadParser> parser;
  HeadParser& Parser() {
    return *parser;  // NOLINT(bugprone-unchecked-optional-access): emplaced first, see above
  }
  size_t head_consumed = 0;    // bytes of the head already taken out of the buffer
  bool version_error = false;  // the request line names a version the parser refused
  bool took_bytes = false;     // the request has had bytes
};

// Returns a spare exchange of the calling thread, or a new one. Its buffer is empty.
std::unique_ptr<Exchange> TakeExchange();

// Frees the request storage of `x` that grew large for one request: an oversized header
// map (its fields are gone afterwards), long method, target, path or scratch strings
// (emptied) and read-buffer room beyond the bytes not yet parsed, which stay. Call it
// only once the request is done with or before the next is read.
void TrimRequestStorage(Exchange& x);

// Gives `x` back to the calling thread's spares: its response is released, bytes left in
// its buffer are dropped and storage that grew large for one request is freed. Past a
// bound on the spares, `x` is freed instead. A null `x` is ignored.
void GiveExchange(std::unique_ptr<Exchange> x);

namespace internal {

// Returns the number of spare exchanges the calling thread holds. Exposed for tests.
size_t SpareExchanges();

}  // namespace internal

}  // namespace platform::http_server
