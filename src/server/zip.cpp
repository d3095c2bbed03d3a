#include "server/zip.h"

#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/errors/error.h"
#include "platform/fs/spill_buffer.h"
#include "platform/memory/staging_memory.h"
#include "platform/http/spill_body.h"
#include "platform/http/staged_memory_body.h"
#include "platform/logging/log.h"
#include "platform/zip/archive.h"
#include "server/content_type.h"
#include "server/index_page.h"
#include "server/reply.h"

namespace server {
namespace http = platform::http;
namespace zip = platform::zip;

namespace {

// An entry larger than this is read by the work pool, into the shared staging memory while
// it has room and else into a temporary file that is sent with sendfile; a smaller one is
// read into memory on the event loop and sent in one write. A memory body this small comes
// from the heap that malloc keeps instead of a fresh mapping, whose page faults would cost
// some ten times the reading. Beyond the staging memory's fixed budget, it also bounds the
// memory that a client that does not read can hold: at most this much per connection.
constexpr uint64_t kInMemoryMost = 1 << 20;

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

// Answers with the large entry `e`, served as `name`: the whole content is read, checked
// and staged before the status goes out, so a damaged entry still gets its error reply and
// nothing else, and an archive rewritten meanwhile cannot change what is sent. `head`
// skips the staging, since no body is sent.
void serveStaged(http::ResponseWriter& w, zip::Entry& e, std::string_view name, bool head) {
  // In reused memory while the shared staging memory has room: no file to write, no fresh
  // pages to fault in, and the bytes go out from where they were checked.
  const uint64_t size = e.DeclaredSize();
  if (auto lease = head ? std::nullopt : platform::memory::StagingMemory::Shared().Take(size)) {
    if (auto st = e.ReadInto(lease->Bytes()); !st) {
      WriteError(w, st.error().Message(), 500);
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
  // heap.
  auto staged = std::make_unique<platform::SpillBuffer>(0);
  std::string first;  // the bytes that sniffing may look at
  platform::Status st = e.Stream([&](std::string_view piece) -> platform::Status {
    if (first.size() < kSniffLen) first.append(piece.substr(0, kSniffLen - first.size()));
    if (head) return {};
    return staged->Append(piece);
  });
  if (st) st = staged->Finish();
  if (!st) {
    WriteError(w, st.error().Message(), 500);
    return;
  }
  w.Headers().Set("Content-Type", contentType(name, first));
  w.OnSendFailure(logWriteError);
  // Once checked, the content is as long as declared, also where no byte was staged.
  auto sent = w.SendStream(std::make_unique<http::SpillBody>(std::move(staged)), e.DeclaredSize());
  if (!sent) logWriteError(sent.error());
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

  if (served.DeclaredSize() > kInMemoryMost) {
    // The request is not kept: the job needs only whether a body is sent at all.
    w.Offload([archive = std::move(archive), entry = std::move(*entry), index = std::move(index),
               served_name = name, head = req.method == "HEAD"](http::ResponseWriter& jw) mutable {
      zip::Entry& e = index ? *index : entry;
      guardMemory(jw, [&] { serveStaged(jw, e, served_name, head); });
    });
    return;
  }

  auto content = served.ReadAll();
  if (!content) {
    WriteError(w, content.error().Message(), 500);
    return;
  }
  w.Headers().Set("Content-Type", contentType(name, *content));
  // The writer may only send the body after this returns; its failure is reported then.
  w.OnSendFailure(logWriteError);
  if (auto written = w.WriteOwned(std::move(*content)); !written) logWriteError(written.error());
}

}  // namespace

void ZipHandler::GetFile(http::ResponseWriter& w, const http::Request& req) const {
  guardMemory(w, [&] { serve(file_, w, req); });
}

}  // namespace server
