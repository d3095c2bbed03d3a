// The response writer that handlers get: it records the response while the handler runs
// and frames it once the handler has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fs/unique_fd.h"
#include "platform/http/header.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// A body of at most this many bytes, complete when the handler returns, gets a
// "Content-Length"; a longer one is chunked or delimited by the close of the connection.
inline constexpr uint64_t kLengthFramingLimit = 2048;

class Response final : public ResponseWriter {
 public:
  // How the body goes out.
  enum class Framing {
    kNone,     // no body at all
    kLength,   // the body bytes as they are, delimited by "Content-Length"
    kChunked,  // chunked transfer coding
    kClose,    // the body bytes as they are, delimited by the close of the connection
  };

  // A piece of the body: bytes of the memory body or of a buffer handed over, a range
  // of an owned file, or a stream. A memory piece keeps an offset into the body, not a
  // pointer, because the body buffer moves as later writes grow it.
  struct Segment {
    fs::UniqueFd file;  // invalid for memory
    uint64_t offset = 0;
    uint64_t length = 0;
    int owned = -1;  // for memory: the index of the buffer handed over, -1 for the body
    std::unique_ptr<BodyStream> stream;  // null unless the segment is a stream

    bool InMemory() const { return !file.Valid() && !stream; }
  };

  // Prepares the writer for the response to a new request. `keep_alive_requested` tells
  // whether the request asked to keep the connection, in its version's terms.
  void Reset(bool head_method, int proto_minor, bool keep_alive_requested);

  Header& Headers() override { return header_; }
  void WriteHeader(int status) override;
  // Writes `fields` straight into the head, the header map left as it is.
  void WriteHeaderWith(int status, std::span<const HeadField> fields) override;
  Result<size_t> Write(std::string_view data) override;
  Result<size_t> WriteOwned(std::string body) override;
  Result<uint64_t> SendFile(fs::UniqueFd file, uint64_t offset, uint64_t length) override;
  Result<uint64_t> SendStream(std::unique_ptr<BodyStream> body, uint64_t length) override;
  Result<uint64_t> DeclareLength(uint64_t length) override;
  void OnSendFailure(std::function<void(const Error&)> report) override {
    send_failure_ = std::move(report);
  }
  void Offload(std::move_only_function<void(ResponseWriter&)> job,
               JobSize size = JobSize::kBounded) override {
    offloaded_ = std::move(job);
    offloaded_size_ = size;
    // A fresh source for each job: a stop requested for one must not reach the next.
    stop_ = std::stop_source();
  }
  std::stop_token StopToken() const override { return stop_.get_token(); }

  // Returns the job that the handler left to run away from the event loop, if any.
  std::move_only_function<void(ResponseWriter&)> TakeOffloaded() {
    return std::exchange(offloaded_, nullptr);
  }
  JobSize OffloadedSize() const { return offloaded_size_; }
  bool HasOffloaded() const { return static_cast<bool>(offloaded_); }

  // Asks the offloaded job to stop, as its client has gone. Safe while the job runs.
  void StopOffloaded() { stop_.request_stop(); }

  // Tells the handler that asked for it that sending this response failed with `err`.
  void ReportSendFailure(const Error& err) const {
    if (send_failure_) send_failure_(err);
  }

  // Completes the head once the handler has returned. `must_close` forbids keeping the
  // connection open after this response.
  void Finish(bool must_close);

  // Valid after Finish.
  std::string_view Head() const { return head_; }
  Framing BodyFraming() const { return framing_; }
  bool KeepAlive() const { return keep_alive_; }
  int StatusCode() const { return status_; }
  std::span<const Segment> Segments() const { return segments_; }
  std::string_view Memory(const Segment& s) const {
    const std::string& bytes = s.owned < 0 ? body_ : owned_[static_cast<size_t>(s.owned)];
    return std::string_view(bytes).substr(s.offset, s.length);
  }

  // Closes the files and gives back oversized buffers once the response has gone out.
  void Release();

  // Returns the bytes of the buffers that the response keeps for the next one.
  size_t HeldBytes() const {
    return head_.capacity() + body_.capacity() + segments_.capacity() * sizeof(Segment);
  }

 private:
  // What a field does to the head: left out, written, or written as the declared length.
  enum class FieldUse { kSkip, kKeep, kLength };

  void snapshot(int status);
  void startHead(int status);
  FieldUse noteField(std::string_view name, std::string_view value);
  void appendField(std::string_view name, std::string_view value);
  void appendGiven(std::span<const HeadField> fields, uint64_t placed);
  Status admit(uint64_t length);
  // Records that the last `n` bytes of body_ are new body bytes.
  void grewBody(size_t n);

  Header header_;
  std::string head_;
  std::string body_;
  std::vector<Segment> segments_;
  std::vector<std::string> owned_;  // buffers handed over by WriteOwned
  std::function<void(const Error&)> send_failure_;
  std::move_only_function<void(ResponseWriter&)> offloaded_;
  JobSize offloaded_size_ = JobSize::kBounded;
  // No shared state until a job is offloaded, so that ordinary requests allocate nothing.
  std::stop_source stop_{std::nostopstate};

  bool head_method_ = false;
  int proto_minor_ = 1;
  bool keep_alive_requested_ = false;

  int status_ = 0;  // 0 until the status is written
  bool has_date_ = false;
  bool handler_close_ = false;
  int64_t declared_length_ = -1;
  size_t length_field_at_ = 0;  // where the declared length's field stands in head_
  size_t length_field_size_ = 0;
  uint64_t written_ = 0;

  Framing framing_ = Framing::kNone;
  bool keep_alive_ = false;
};

}  // namespace platform::http
