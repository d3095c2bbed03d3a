#include "server/zip_handler.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.h"
#include "platform/fs/spill_buffer.h"
#include "platform/http/body_stream.h"
#include "platform/http/owned_body.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/spill_body.h"
#include "platform/http/staged_memory_body.h"
#include "platform/logging/log.h"
#include "platform/memory/memory_budget.h"
#include "platform/memory/policy.h"
#include "platform/memory/staging_memory.h"
#include "platform/zip/archive.h"
#include "server/content_type.h"
#include "server/index_page.h"
#include "server/reply.h"
#include "server/zip_bodies.h"

namespace server {
namespace http = platform::http;
namespace zip = platform::zip;
namespace memory = platform::memory;

namespace {

// An entry up to this size, whose data is about that small as well, is read whole into
// memory on the event loop and sent in one write: deflate data is at most a little longer
// than its content, and data whose declared size lies is work for the pool, where it can be
// stopped. A memory body this small comes from the heap that malloc keeps instead of a
// fresh mapping, whose page faults would cost some ten times the reading.
constexpr uint64_t kInMemoryMost = 1 << 20;
constexpr uint64_t kOnLoopDataMost = kInMemoryMost + kInMemoryMost / 64;

// A body held in memory up to this size costs what a file's first bytes cost, which the
// file server reads into the response too; a larger one counts against the held-body
// budget, and beyond it the entry goes out as the larger ones do.
constexpr uint64_t kUncountedMost = 16 << 10;

// An entry whose reading can take more than this is a large job for the work pool:
// inflating and checking it takes from a few tens of milliseconds to seconds for an entry
// of a GiB, and such jobs never take every thread, so that smaller entries are answered
// meanwhile.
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
// a read stopped because the client has gone, or refused by a full work pool, is 503.
void writeReadError(http::ResponseWriter& w, const platform::Error& err) {
  if (platform::Is(err, std::errc::operation_canceled)) {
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

// Has `body` of `size` bytes sent once the handler has returned; a failure to send it is
// logged.
void sendBody(http::ResponseWriter& w, std::unique_ptr<http::BodyStream> body, uint64_t size) {
  w.OnSendFailure(logWriteError);
  if (auto sent = w.SendStream(std::move(body), size); !sent) logWriteError(sent.error());
}

// A temporary file for bodies that no fallback memory backs: an entry that finds no room
// on disk is made again as it is sent instead.
memory::MemoryBudget& noFallback() {
  static memory::MemoryBudget none(0);
  return none;
}

// The archive of one request and the entry it serves.
struct Served {
  std::unique_ptr<zip::Archive> archive;
  zip::Entry entry;                 // the requested entry
  std::optional<zip::Entry> index;  // its index page, when the entry is a directory

  zip::Entry& Get() { return index ? *index : entry; }
};

// Answers with the deflated entry `e` called `name`, inflated into the shared staging
// memory: reused memory, so no file to write and no fresh pages to fault in, and the bytes
// go out from where they were checked. Returns false, having done nothing, when the staging
// memory has no room for the entry.
bool serveStaged(http::ResponseWriter& w, zip::Entry& e, std::string_view name) {
  const uint64_t size = e.DeclaredSize();
  if (size > memory::kStagingBlock) return false;
  auto lease = memory::StagingMemory::Shared().Take(size);
  if (!lease) return false;
  if (auto st = e.ReadInto(lease->Bytes(), w.StopToken()); !st) {
    writeReadError(w, st.error());
    return true;
  }
  const std::string_view content(lease->Bytes().data(), lease->Bytes().size());
  w.Headers().Set("Content-Type", contentType(name, content));
  sendBody(w, std::make_unique<http::StagedMemoryBody>(std::move(*lease), content.size()), size);
  return true;
}

// Answers with the entry that `s` serves once all of it has been read and checked, so that
// a damaged entry gets its error reply and nothing else. Where it finds room the content is
// kept meanwhile and sent from there; else the body is sent straight from the archive: a
// stored entry's data, or a deflated one inflated again as the client reads.
void serveChecked(http::ResponseWriter& w, Served& s, std::string_view name, bool head) {
  zip::Entry& e = s.Get();
  const uint64_t size = e.DeclaredSize();
  const bool stored = e.Data().method == zip::kMethodStored;
  if (!head && !stored && serveStaged(w, e, name)) return;

  // Else in a temporary file as far as the disk has room for it, so that a client that does
  // not read holds page cache, not heap. The room is taken as the bytes come, never for
  // the size the archive declares; a body that runs out of it is no longer staged.
  std::unique_ptr<platform::fs::SpillBuffer> staged;
  if (!head && !stored) {
    staged = std::make_unique<platform::fs::SpillBuffer>(0, platform::fs::TempSpace::Shared(),
                                                         noFallback());
  }
  std::string first;  // the bytes that sniffing may look at
  const zip::ContentSink check = [&](std::string_view piece) -> platform::Status {
    if (first.size() < kSniffLen) first.append(piece.substr(0, kSniffLen - first.size()));
    if (staged && !staged->Append(piece)) staged.reset();
    return {};
  };
  if (auto st = e.Stream(check, w.StopToken()); !st) {
    writeReadError(w, st.error());
    return;
  }
  if (staged && !staged->Finish()) staged.reset();
  w.Headers().Set("Content-Type", contentType(name, first));
  if (head) {
    // No body goes out, but the head describes the one a GET would get.
    (void)w.DeclareLength(size);
    return;
  }
  if (staged) {
    sendBody(w, std::make_unique<http::SpillBody>(std::move(staged)), size);
    return;
  }
  if (stored) {
    sendBody(w, std::make_unique<StoredEntryBody>(std::move(s.archive), e), size);
    return;
  }
  auto grant = memory::StreamStateBudget().TakeGrant(InflatedEntryBody::kStateBytes);
  if (!grant) {
    // So many clients hold inflating bodies without reading that one more would take the
    // memory they are bounded by.
    Busy(w);
    return;
  }
  sendBody(w, std::make_unique<InflatedEntryBody>(std::move(s.archive), e, std::move(*grant)),
           size);
}

// Answers with the small entry that `s` serves, read whole into memory and sent in one
// write while the held-body budget has room for it; else as serveChecked does.
void serveInMemory(http::ResponseWriter& w, Served& s, std::string_view name, bool head) {
  zip::Entry& e = s.Get();
  std::optional<memory::MemoryBudget::Grant> grant;
  if (!head && e.DeclaredSize() > kUncountedMost) {
    auto taken = memory::HeldBodyBudget().TakeGrant(e.DeclaredSize());
    if (!taken) {
      serveChecked(w, s, name, head);
      return;
    }
    grant.emplace(std::move(*taken));
  }
  auto content = e.ReadAll();
  if (!content) {
    WriteError(w, content.error().Message(), 500);
    return;
  }
  w.Headers().Set("Content-Type", contentType(name, *content));
  if (grant) {
    const uint64_t size = content->size();
    sendBody(w, std::make_unique<http::OwnedBody>(std::move(*content), std::move(grant)), size);
    return;
  }
  // The writer may only send the response after this returns; its failure is reported then.
  w.OnSendFailure(logWriteError);
  // HEAD gets the length of the content it was read and checked for, and no body.
  const platform::Result<uint64_t> written =
      head ? w.DeclareLength(content->size()) : w.WriteOwned(std::move(*content));
  if (!written) logWriteError(written.error());
}

// Opens the archive at `file` and looks up the entry called `name`, with its index page,
// called `index_name`, in the entry's place when the entry is a directory: `name` then
// becomes the page's name. Answers the request, and returns nothing, when any step fails.
std::optional<Served> openServed(http::ResponseWriter& w, const std::string& file,
                                 std::string& name, std::string& index_name) {
  // Both names are looked up in the pass that checks the central directory, since the
  // walk over it is most of the cost of a request.
  const std::string_view expected[] = {name, index_name};
  auto opened = zip::Archive::Open(file, expected);
  if (!opened) {
    WriteError(w, opened.error().Message(), 500);
    return std::nullopt;
  }
  // On the heap, so that its entries, which read through it, can go to the work pool and
  // into a body with it.
  auto archive = std::make_unique<zip::Archive>(std::move(*opened));
  auto entry = archive->Lookup(name);
  if (!entry) {
    writeLookupError(w, entry.error());
    return std::nullopt;
  }
  auto dir = entry->IsDir();
  if (!dir) {
    WriteError(w, dir.error().Message(), 500);
    return std::nullopt;
  }
  std::optional<zip::Entry> index;
  if (*dir) {
    name.swap(index_name);
    auto page = archive->Lookup(name);
    if (!page) {
      writeLookupError(w, page.error());
      return std::nullopt;
    }
    index.emplace(std::move(*page));
  }
  return std::optional<Served>(std::in_place, std::move(archive), std::move(*entry),
                               std::move(index));
}

// Has the entry that `s` serves as `name` answered by a job of the work pool.
void offload(http::ResponseWriter& w, Served s, std::string_view name, bool head) {
  // A job may wait in the pool's queue behind others; meanwhile it holds only what it
  // cannot do without, not the buffers of the lookup.
  s.archive->ReleaseLookupBuffer();
  s.entry.ReleaseWindow();
  if (s.index) s.index->ReleaseWindow();
  const auto size = s.Get().ReadWork() > kBoundedJobMost ? http::ResponseWriter::JobSize::kLarge
                                                         : http::ResponseWriter::JobSize::kBounded;
  // The request is not kept: the job needs only whether a body is sent at all.
  w.Offload(
      [s = std::move(s), served_name = std::string(name), head](http::ResponseWriter& jw) mutable {
        // A job of a client that has gone, or one the work pool had no place for.
        if (jw.StopToken().stop_requested()) {
          Busy(jw);
          return;
        }
        guardMemory(jw, [&] {
          if (s.Get().DeclaredSize() <= kInMemoryMost) {
            // Small, but with data whose declared size would make it costly to read.
            serveInMemory(jw, s, served_name, head);
          } else {
            serveChecked(jw, s, served_name, head);
          }
        });
      },
      size);
}

// Serves one request; the archive and the entries close in reverse order of opening on
// every way out, as their destructors run, or once the body that holds them has gone.
void serve(const std::string& file, http::ResponseWriter& w, const http::Request& req) {
  // Kept per thread so that the names cost no allocation once they have grown.
  thread_local std::string name;
  thread_local std::string index_name;
  std::string_view path = req.url.path;
  if (path.ends_with('/')) path.remove_suffix(1);
  name.assign(path.empty() ? kIndexPage : path);
  index_name.assign(name).append("/").append(kIndexPage);

  std::optional<Served> s = openServed(w, file, name, index_name);
  if (!s) return;
  const bool head = req.method == "HEAD";
  const zip::Entry& served = s->Get();
  if (served.DeclaredSize() <= kInMemoryMost && served.DataToRead() <= kOnLoopDataMost) {
    serveInMemory(w, *s, name, head);
    return;
  }
  offload(w, std::move(*s), name, head);
}

}  // namespace

void ZipHandler::GetFile(http::ResponseWriter& w, const http::Request& req) const {
  guardMemory(w, [&] { serve(file_, w, req); });
}

}  // namespace server
