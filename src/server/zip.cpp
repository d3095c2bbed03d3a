#include "server/zip.h"

#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>

#include "platform/errors/error.h"
#include "platform/fs/spill_buffer.h"
#include "platform/http/spill_body.h"
#include "platform/http/staged_memory_body.h"
#include "platform/logging/log.h"
#include "platform/memory/staging_memory.h"
#include "platform/zip/archive.h"
#include "server/content_type.h"
#include "server/index_page.h"
#include "server/reply.h"

namespace server {
namespace http = platform::http;
namespace zip = platform::zip;

namespace {

// An entry up to this size is read into memory and sent in one write; a larger one is
// read by the work pool, into the shared staging memory while it has room and else into a
// temporary file that is sent with sendfile. A memory body this small comes from the heap
// that malloc keeps instead of a fresh mapping, whose page faults would cost some ten
// times the reading. Beyond the staging memory's fixed budget, it also bounds the memory
// that a client that does not read can hold: at most this much per connection.
constexpr uint64_t kInMemoryMost = 1 << 20;

// An entry is read on the event loop only when its data, as the archive declares it, is
// about that small as well: deflate data is at most a little longer than its content, and
// reading data whose declared size lies is work for the pool, where it can be stopped.
constexpr uint64_t kOnLoopDataMost = kInMemoryMost + kInMemoryMost / 64;

// An entry larger than this is a large job for the work pool: inflating and checking it
// takes from a few tens of milliseconds to seconds for an entry of a GiB, and such jobs
// never take every thread, so that smaller entries are answered meanwhile.
constexpr uint64_t kBoundedJobMost = 16 << 20;

// Answers a failed lookup: a missing entry is 404, anything else 500 with its text.
void writeLookupError(http::ResponseWriter& w, const platform::Error& err) {
  if (platform::IsNotExist(err)) {
    NotFound(w);
    return;
  }
  WriteError(w, err.Message(), 500);
}

void logWriteError(const platform::Error& err) {
  std::string line = "Error writing response, ";
  line.append(err.Message());
  platform::logging::Print(line);
}

// Answers a failed read: the reader's own errors describe the entry and go to the client;
// staging that found no room, or a read stopped because the client has gone, is 503.
void writeReadError(http::ResponseWriter& w, const platform::Error& err, bool staging_failed) {
  if (staging_failed || platform::Is(err, std::errc::operation_canceled)) {
    Busy(w);
    return;
  }
  WriteError(w, err.Message(), 500);
}

// Returns the type for the entry `name` whose content begins with `head`.
std::string_view contentType(std::string_view name, std::string_view head) {
  std::string_view type = TypeByExtension(Extension(name));
  return type.empty() ? SniffContentType(head) : type;
}

// Runs `serve`, answering 500 when it runs out of memory.
template <class Serve>
void guardMemory(http::ResponseWriter& w, Serve&& serve) {
  try {
    serve();
  } catch (const std::bad_alloc&) {
    // An entry too large for the memory left ends this request, not the process.
    WriteError(w, platform::ReasonText(std::make_error_code(std::errc::not_enough_memory)), 500);
  }
}

// Answers with the entry `e`, served as `name`, read whole into memory and sent in one
// write.
void serveInMemory(http::ResponseWriter& w, zip::Entry& e, std::string_view name) {
  auto content = e.ReadAll();
  if (!content) {
    WriteError(w, content.error().Message(), 500);
    return;
  }
  w.Headers().Set("Content-Type", contentType(name, *content));
  // The writer may only send the body after this returns; its failure is reported then.
  w.OnSendFailure(logWriteError);
  if (auto written = w.WriteOwned(std::move(*content)); !written) logWriteError(written.error());
}

// Answers with the head of the response to the entry `e`: the whole entry is still read
// and checked, since a damaged one gets its error reply instead, but nothing is staged.
void serveHead(http::ResponseWriter& w, zip::Entry& e, std::string_view name) {
  std::string first;  // the bytes that sniffing may look at
  const zip::ContentSink sniff = [&](std::string_view piece) -> platform::Status {
    if (first.size() < kSniffLen) first.append(piece.substr(0, kSniffLen - first.size()));
    return {};
  };
  if (auto st = e.Stream(sniff, w.StopToken()); !st) {
    writeReadError(w, st.error(), false);
    return;
  }
  w.Headers().Set("Content-Type", contentType(name, first));
  // No body goes out, but the head describes the one a GET would get.
  (void)w.SendStream(std::make_unique<http::SpillBody>(std::make_unique<platform::SpillBuffer>(0)),
                     e.DeclaredSize());
}

// Answers with the large entry `e`, served as `name`: the whole content is read, checked
// and staged before the status goes out, so a damaged entry still gets its error reply and
// nothing else, and an archive rewritten meanwhile cannot change what is sent. The room is
// taken before anything is read: an entry that does not fit is refused at once.
void serveStaged(http::ResponseWriter& w, zip::Entry& e, std::string_view name) {
  const uint64_t size = e.DeclaredSize();
  const std::stop_token stop = w.StopToken();
  // In reused memory while the shared staging memory has room: no file to write, no fresh
  // pages to fault in, and the bytes go out from where they were checked.
  if (auto lease = platform::memory::StagingMemory::Shared().Take(size)) {
    if (auto st = e.ReadInto(lease->Bytes(), stop); !st) {
      writeReadError(w, st.error(), false);
      return;
    }
    const std::string_view content(lease->Bytes().data(), lease->Bytes().size());
    w.Headers().Set("Content-Type", contentType(name, content.substr(0, kSniffLen)));
    w.OnSendFailure(logWriteError);
    auto body = std::make_unique<http::StagedMemoryBody>(std::move(*lease), content.size());
    if (auto sent = w.SendStream(std::move(body), size); !sent) logWriteError(sent.error());
    return;
  }
  // Else in a temporary file, so that a client that does not read holds page cache, not
  // heap; within the bounds of the temporary files' space and the fallback memory.
  auto staged = std::make_unique<platform::SpillBuffer>(0);
  if (!staged->Reserve(size)) {
    Busy(w);
    return;
  }
  std::string first;  // the bytes that sniffing may look at
  bool staging_failed = false;
  const zip::ContentSink stage = [&](std::string_view piece) -> platform::Status {
    if (first.size() < kSniffLen) first.append(piece.substr(0, kSniffLen - first.size()));
    platform::Status st = staged->Append(piece);
    staging_failed = !st;
    return st;
  };
  platform::Status st = e.Stream(stage, stop);
  if (st) {
    st = staged->Finish();
    staging_failed = !st;
  }
  if (!st) {
    writeReadError(w, st.error(), staging_failed);
    return;
  }
  w.Headers().Set("Content-Type", contentType(name, first));
  w.OnSendFailure(logWriteError);
  // Once checked, the content is as long as declared, also where no byte was staged.
  auto sent = w.SendStream(std::make_unique<http::SpillBody>(std::move(staged)), size);
  if (!sent) logWriteError(sent.error());
}

// Answers with the entry `e`, served as `name`, on the work pool.
void serveOffloaded(http::ResponseWriter& w, zip::Entry& e, std::string_view name, bool head) {
  if (head) {
    serveHead(w, e, name);
  } else if (e.DeclaredSize() <= kInMemoryMost) {
    // Small, but with data whose declared size would make it costly to read.
    serveInMemory(w, e, name);
  } else {
    serveStaged(w, e, name);
  }
}

// Serves one request; the archive and the entries close in reverse order of opening on
// every way out, as their destructors run.
void serve(const std::string& file, http::ResponseWriter& w, const http::Request& req) {
  // Kept per thread so that the names cost no allocation once they have grown.
  thread_local std::string name;
  thread_local std::string index_name;
  std::string_view path = req.url.path;
  if (path.ends_with('/')) path.remove_suffix(1);
  name.assign(path.empty() ? kIndexPage : path);
  index_name.assign(name).append("/").append(kIndexPage);

  // Both names are looked up in the pass that checks the central directory, since the
  // walk over it is most of the cost of a request.
  const std::string_view expected[] = {name, index_name};
  auto opened = zip::Archive::Open(file, expected);
  if (!opened) {
    WriteError(w, opened.error().Message(), 500);
    return;
  }
  // On the heap, so that its entries, which read through it, can go to the work pool with it.
  auto archive = std::make_unique<zip::Archive>(std::move(*opened));

  auto entry = archive->Lookup(name);
  if (!entry) {
    writeLookupError(w, entry.error());
    return;
  }
  auto dir = entry->IsDir();
  if (!dir) {
    WriteError(w, dir.error().Message(), 500);
    return;
  }
  std::optional<zip::Entry> index;
  if (*dir) {
    name.swap(index_name);
    auto page = archive->Lookup(name);
    if (!page) {
      writeLookupError(w, page.error());
      return;
    }
    index.emplace(std::move(*page));
  }
  zip::Entry& served = index ? *index : *entry;

  if (served.DeclaredSize() <= kInMemoryMost && served.DeclaredDataSize() <= kOnLoopDataMost) {
    serveInMemory(w, served, name);
    return;
  }
  // A job may wait in the pool's queue behind others; meanwhile it holds only what it
  // cannot do without, not the buffers of the lookup.
  archive->ReleaseLookupBuffer();
  entry->ReleaseWindow();
  if (index) index->ReleaseWindow();
  const auto size = served.DeclaredSize() > kBoundedJobMost
                        ? http::ResponseWriter::JobSize::kLarge
                        : http::ResponseWriter::JobSize::kBounded;
  // The request is not kept: the job needs only whether a body is sent at all.
  w.Offload(
      [archive = std::move(archive), entry = std::move(*entry), index = std::move(index),
       served_name = name, head = req.method == "HEAD"](http::ResponseWriter& jw) mutable {
        zip::Entry& e = index ? *index : entry;
        guardMemory(jw, [&] { serveOffloaded(jw, e, served_name, head); });
      },
      size);
}

}  // namespace

void ZipHandler::GetFile(http::ResponseWriter& w, const http::Request& req) const {
  guardMemory(w, [&] { serve(file_, w, req); });
}

}  // namespace server
