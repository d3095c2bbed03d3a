// The request head parser of a connection: it hands the request line and the fields over
// to connection-owned storage, and counts and discards body bytes. A whole head of the
// plainest form is parsed at once by ParseQuickHead; every other head goes through Beast.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/head_check.h"
#include "platform/http/header.h"
#include "platform/http/quick_head.h"
#include "platform/text/ascii.h"

namespace platform::http_server {

class HeadParser final : public boost::beast::http::basic_parser<true> {
 public:
  // More fields than this make the head too large, whatever its size in bytes: each
  // field costs far more memory than the few bytes it may take on the wire.
  static constexpr size_t kMaxFields = 10000;

  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  // Stores the method, target and fields of the head in the given strings and map, which
  // the caller has cleared. Body bytes past `body_limit` end the body with an error.
  HeadParser(std::string& method, std::string& target, http::Header& header, uint64_t body_limit)
      : method_(method), target_(target), header_(header), body_limit_(body_limit) {}

  // Takes `data` at once when it starts with a whole head of the plainest form
  // (ParseQuickHead). Returns the length of the head when it took it, then the request is
  // done with; 0 when it did not, then the parser is as it was and put() parses the same
  // bytes. Beast takes every head this takes, with the same method, target, version and
  // fields; the head fuzzer checks that.
  size_t TryQuick(std::string_view data) {
    if (got_some() || quick_) return 0;
    http::QuickHead head;
    const size_t n = http::ParseQuickHead(data, header_, head);
    if (n == 0) return 0;
    method_.assign(head.method);
    target_.assign(head.target);
    version_ = head.version;
    host_fields_ = head.host_fields;
    quick_keep_alive_ = head.keep_alive;
    quick_ = true;
    return n;
  }

  // Beast's answers, or those of a head that TryQuick took.
  bool Quick() const { return quick_; }
  bool GotSome() const { return quick_ || got_some(); }
  bool HeadDone() const { return quick_ || is_header_done(); }
  bool Done() const { return quick_ || is_done(); }
  bool KeepAlive() const { return quick_ ? quick_keep_alive_ : keep_alive(); }
  bool Chunked() const { return !quick_ && chunked(); }
  boost::optional<std::uint64_t> ContentLength() const {
    return quick_ ? boost::none : content_length();
  }

  // What the head checks need of a head read whole.
  http::HeadFacts Facts() const {
    return http::HeadFacts{.minor = version_ % 10,
                           .host_fields = host_fields_,
                           .host = host_fields_ == 1 ? header_.Get("Host") : std::string_view(),
                           .transfer_encoding = transfer_encoding_,
                           .chunked = Chunked(),
                           .unknown_coding = unknown_coding_,
                           .target = target_};
  }

  int Version() const { return version_; }
  int HostFields() const { return host_fields_; }
  bool HasTransferEncoding() const { return transfer_encoding_; }
  // Reports whether a transfer coding other than chunked was named; none is decoded.
  bool HasUnknownCoding() const { return unknown_coding_; }
  bool ExpectsContinue() const { return expect_continue_; }

 private:
  void on_request_impl(verb, string_view method, string_view target, int version,
                       error_code&) override {
    // The request line may be consumed before the rest of the head arrives, so it is
    // copied rather than viewed.
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field f, string_view name, string_view value, error_code& ec) override {
    // Trailer fields of a chunked body come after the handler has run; they are dropped.
    if (is_header_done()) return;
    if (header_.Size() >= kMaxFields) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (f == field::host) ++host_fields_;
    if (f == field::transfer_encoding) {
      transfer_encoding_ = true;
      if (!onlyChunked(std::string_view(value.data(), value.size()))) unknown_coding_ = true;
    }
    if (f == field::expect && boost::beast::iequals(value, "100-continue")) {
      expect_continue_ = true;
    }
    header_.Add(std::string_view(name.data(), name.size()),
                std::string_view(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return count(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return count(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // Reports whether every element of the Transfer-Encoding list `value` is "chunked".
  static bool onlyChunked(std::string_view value) {
    // Empty elements of a list are allowed and mean nothing.
    return text::EveryListElement(value, [](std::string_view coding) {
      return coding.empty() || text::EqualFoldAscii(coding, "chunked");
    });
  }

  std::size_t count(string_view body, error_code& ec) {
    body_seen_ += body.size();
    if (body_seen_ > body_limit_) ec = boost::beast::http::error::body_limit;
    return body.size();
  }

  std::string& method_;
  std::string& target_;
  http::Header& header_;
  bool quick_ = false;
  bool quick_keep_alive_ = false;
  uint64_t body_limit_;
  uint64_t body_seen_ = 0;
  int version_ = 0;
  int host_fields_ = 0;
  bool transfer_encoding_ = false;
  bool unknown_coding_ = false;
  bool expect_continue_ = false;
};

}  // namespace platform::http_server
