// A response writer for tests of handlers that records the response.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs/unique_fd.h"
#include "platform/http/header.h"
#include "platform/http/response_writer.h"
#include "support/body_drain.h"

namespace testing_support {

// Records what a handler sends. Headers are captured when the status is written, so a
// header set afterwards does not show, as with the real writer. Bodies written for any
// method are recorded; files handed to SendFile are read back into the body.
class RecordingWriter final : public platform::http::ResponseWriter {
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

  platform::Result<uint64_t> SendFile(platform::fs::UniqueFd file, uint64_t offset,
                                      uint64_t length) override {
    if (status_ == 0) WriteHeader(200);
    ++send_files;
    return AppendFileSlice(file.Get(), offset, length, body);
  }

  // Drains the stream at once, whatever length it promised; `stream_length` records that
  // length.
  platform::Result<uint64_t> SendStream(std::unique_ptr<platform::http::BodyStream> stream,
                                        uint64_t length) override {
    if (status_ == 0) WriteHeader(200);
    ++send_streams;
    stream_length = length;
    const size_t start = body.size();
    auto drained = DrainBody(*stream, body);
    if (!drained) return platform::Fail(drained.error());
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
  platform::http::Header headers_;
  platform::http::Header sent_;
  int status_ = 0;
  std::function<void(const platform::Error&)> send_failure_;
};

}  // namespace testing_support
