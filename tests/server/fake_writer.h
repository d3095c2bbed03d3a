// Test doubles for handlers: a response writer that records the response, and a request
// that owns the storage its views point into.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/fs/unique_fd.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/request_target.h"
#include "platform/http/response_writer.h"
#include "platform/http/url.h"

namespace testing_support {

// Records what a handler sends. Headers are captured when the status is written, so a
// header set afterwards does not show, as with the real writer. Bodies written for any
// method are recorded; files handed to SendFile are read back into the body.
class FakeWriter final : public platform::http::ResponseWriter {
 public:
  platform::http::Header& Headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = headers_;
  }

  platform::Result<size_t> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (fail_writes) return platform::Fail(platform::Error("write: broken pipe"));
    ++writes;
    body.append(data);
    return data.size();
  }

  platform::Result<size_t> WriteOwned(std::string data) override {
    ++owned_writes;
    return Write(data);
  }

  void OnSendFailure(std::function<void(const platform::Error&)> report) override {
    send_failure_ = std::move(report);
  }

  // Plays the failure of sending the response after the handler has returned.
  void FailSend(const platform::Error& err) const {
    if (send_failure_) send_failure_(err);
  }

  platform::Result<uint64_t> SendFile(platform::UniqueFd file, uint64_t offset,
                                      uint64_t length) override {
    if (status_ == 0) WriteHeader(200);
    ++send_files;
    return appendFile(file.Get(), offset, length);
  }

  // Drains the stream at once, up to `length` bytes; `stream_length` records the length
  // that was promised.
  platform::Result<uint64_t> SendStream(std::unique_ptr<platform::http::BodyStream> stream,
                                        uint64_t length) override {
    if (status_ == 0) WriteHeader(200);
    ++send_streams;
    stream_length = length;
    const size_t start = body.size();
    for (;;) {
      auto piece = stream->Next();
      if (!piece) return platform::Fail(piece.error());
      body.append(piece->bytes);
      appendFile(piece->file, piece->file_offset, piece->file_length);
      if (piece->last) break;
      if (piece->bytes.empty() && piece->file_length == 0) {
        return platform::Fail(platform::Error("a stream piece that is empty and not the last"));
      }
    }
    return body.size() - start;
  }

  // Adds up the lengths declared for bodies that are not given.
  platform::Result<uint64_t> DeclareLength(uint64_t length) override {
    if (status_ == 0) WriteHeader(200);
    declared_length += length;
    return length;
  }

  // What StopToken gives: a test requests stop as the server does when the client of an
  // offloaded job has gone or the work pool has no room for it.
  std::stop_token StopToken() const override { return stop.get_token(); }

  // The status written, 0 when none was.
  int status() const { return status_; }
  // A header as sent with the status.
  std::string_view Sent(std::string_view name) const { return sent_.Get(name); }
  bool SentHas(std::string_view name) const { return sent_.Has(name); }

  std::string body;
  int writes = 0;            // every write, handed-over buffers included
  int owned_writes = 0;      // writes that handed their buffer over
  bool fail_writes = false;  // body writes fail as when the client has gone
  int send_files = 0;
  int send_streams = 0;
  uint64_t stream_length = 0;
  uint64_t declared_length = 0;  // by DeclareLength, without a body
  std::stop_source stop;

 private:
  uint64_t appendFile(int fd, uint64_t offset, uint64_t length) {
    char buf[4096];
    uint64_t done = 0;
    while (done < length) {
      const uint64_t want = std::min<uint64_t>(sizeof buf, length - done);
      const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset + done));
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
      done += static_cast<uint64_t>(n);
    }
    return done;
  }

  platform::http::Header headers_;
  platform::http::Header sent_;
  int status_ = 0;
  std::function<void(const platform::Error&)> send_failure_;
};

// A request as the HTTP layer hands it out, built from a method and a request target
// ("/a%20b?x=1"). The decoded path comes from percent-decoding the target's path; the raw
// path is kept only when it differs from the standard escaping of the decoded one.
class TestRequest {
 public:
  // `target` goes through the server's own request-target parser, so that a handler
  // sees the decoded and raw paths as it would behind a connection; a target the server
  // refuses with 400 fails the test. A target without its leading "/" ("x/y.html") is a
  // request as a handler behind prefix stripping sees it: parsed with the "/", which the
  // stripping then takes off both paths.
  TestRequest(std::string_view method, std::string_view target, int proto_minor = 1)
      : method_(method), target_(target) {
    const bool stripped =
        !target_.starts_with('/') && target_ != "*" && target_.find("://") == std::string::npos;
    parsed_target_ = stripped ? "/" + target_ : target_;
    platform::http::RequestTarget parsed;
    if (!platform::http::ParseRequestTarget(parsed_target_, parsed, storage_, scratch_)) {
      ADD_FAILURE() << "the server refuses the target " << target_;
    }
    if (stripped) {
      parsed.url.path.remove_prefix(std::min<size_t>(1, parsed.url.path.size()));
      if (parsed.url.raw_path.starts_with('/')) parsed.url.raw_path.remove_prefix(1);
    }
    req_.method = method_;
    req_.proto_minor = proto_minor;
    req_.request_uri = target_;
    req_.url = parsed.url;
    req_.host = parsed.host.empty() ? std::string_view("example.test") : parsed.host;
    req_.remote_addr = "127.0.0.1:40000";
    req_.header = &header_;
  }
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;

  platform::http::Header& Headers() { return header_; }
  operator const platform::http::Request&() const { return req_; }
  const platform::http::Request& get() const { return req_; }

 private:
  std::string method_;
  std::string target_;
  std::string parsed_target_;  // the paths of the request point into it or into storage_
  std::string storage_;
  std::string scratch_;
  platform::http::Header header_;
  platform::http::Request req_;
};

}  // namespace testing_support
