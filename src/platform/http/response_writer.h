// The response being built, as a handler sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs/unique_fd.h"
#include "platform/http/body_stream.h"
#include "platform/http/header.h"

namespace platform::http {

// A header field that comes with the status: `name` in canonical form (as Header stores
// it), a valid token. `verbatim` says that the value is the server's own text, with no
// blank at either end and no control character, so that a writer may put it into the
// head as it is, without the cleaning that values from elsewhere get.
struct HeadField {
  std::string_view name;
  std::string_view value;
  bool verbatim = false;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header map; changes after the status has been written have no effect.
  virtual Header& Headers() = 0;

  // Sets the status code. Only the first call counts; a Write without a prior call
  // means 200.
  virtual void WriteHeader(int status) = 0;

  // Sets each of `fields` as Headers().Set would, in their order, and then writes the
  // status as WriteHeader does; the names are distinct. Writers that write the head
  // themselves may put the fields straight into it, leaving the header map as it is.
  virtual void WriteHeaderWith(int status, std::span<const HeadField> fields) {
    for (const HeadField& f : fields) Headers().Set(f.name, f.value);
    WriteHeader(status);
  }

  // Appends body bytes. Fails when the status allows no body or when the peer has gone.
  // A "Content-Length" set by the handler frames the response only when the body written
  // has that length; otherwise the server frames the response by itself.
  virtual Result<size_t> Write(std::string_view data) = 0;

  // Appends `body` to the body like Write, taking the buffer over instead of copying it.
  virtual Result<size_t> WriteOwned(std::string body) { return Write(body); }

  // Has `report` called with the error if the response fails to reach the client after
  // the handler has returned, as when the client goes away in the middle of a large body.
  // Writers that send as they go report such failures from Write instead and ignore this.
  virtual void OnSendFailure(std::function<void(const Error&)> report) { (void)report; }

  // Appends `length` bytes of `file`, from `offset`, to the body without copying them
  // through user space where the platform allows. The writer owns `file` from here on.
  virtual Result<uint64_t> SendFile(fs::UniqueFd file, uint64_t offset, uint64_t length) = 0;

  // Appends the `length` bytes that `body` produces to the body; they are produced only
  // as they are sent. A stream that ends early, or fails, ends the response early.
  virtual Result<uint64_t> SendStream(std::unique_ptr<BodyStream> body, uint64_t length) = 0;

  // Counts `length` body bytes without giving them, for a response that sends no body (the
  // answer to HEAD): the head then describes the body that a GET would get, as if it had
  // been written. Fails, counting nothing, where a body would be sent, and like Write when
  // the status allows none. Writers that do not frame the response by what was written just
  // return `length`.
  virtual Result<uint64_t> DeclareLength(uint64_t length) { return length; }

  // How much work an offloaded job may be: kLarge for work that grows without a fixed
  // bound, which never takes every thread of the work pool.
  enum class JobSize { kBounded, kLarge };

  // Has `job` answer the request in the handler's place, away from the event loop, once
  // the handler has returned: for work that takes long, such as inflating a large entry or
  // listing a large directory. The handler leaves the writer to `job` from here on, and
  // `job` keeps what it needs itself, not the request. Writers without a place for such
  // work run `job` at once.
  // A job may wait before it begins, and may not get to do its work at all: when the
  // place for such work is full, it runs at once on the event loop with StopToken already
  // stopped, and when its client goes away while it waits, it begins with the token
  // stopped. A job that finds the token stopped before it has begun its work answers 503
  // with a Retry-After, as a server too busy for it, and returns without doing it; one
  // stopped part way may answer so too.
  virtual void Offload(std::move_only_function<void(ResponseWriter&)> job,
                       JobSize size = JobSize::kBounded) {
    (void)size;
    job(*this);
  }

  // Returns the token that an offloaded job should look at between pieces of its work:
  // stop is requested once the client has gone, and nobody waits for the answer any more.
  virtual std::stop_token StopToken() const { return {}; }
};

}  // namespace platform::http
