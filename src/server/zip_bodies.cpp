#include "server/zip_bodies.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/error.h"

namespace server {
namespace http = platform::http;
namespace zip = platform::zip;

namespace {

// A stored entry goes out in pieces of at most this much, the archive checked before each:
// a change seen early stops a large body before it is all sent for nothing.
constexpr uint64_t kStoredPiece = 64 << 20;

// Returns the error of a body that ends short because its archive changed under it.
platform::Error errChanged(const zip::Source& src) {
  return platform::PathError("read", src.Path(),
                             std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

StoredEntryBody::StoredEntryBody(std::unique_ptr<zip::Archive> archive, const zip::Entry& e)
    : archive_(std::move(archive)),
      src_(e.File()),
      offset_(e.Data().data_offset),
      left_(e.DeclaredSize()) {}

platform::Result<http::BodyStream::Piece> StoredEntryBody::Next() {
  if (src_.Changed()) return platform::Fail(errChanged(src_));
  // The last byte is held back until every other one has gone and the check above has
  // passed once more.
  const uint64_t n = left_ > 1 ? std::min(left_ - 1, kStoredPiece) : left_;
  Piece piece{
      .bytes = {}, .file = src_.Fd(), .file_offset = offset_, .file_length = n, .last = n == left_};
  offset_ += n;
  left_ -= n;
  return piece;
}

InflatedEntryBody::InflatedEntryBody(std::unique_ptr<zip::Archive> archive, const zip::Entry& e,
                                     platform::memory::MemoryBudget::Grant grant)
    : archive_(std::move(archive)),
      src_(e.File()),
      size_(e.DeclaredSize()),
      stream_(src_, e.Data()),
      grant_(std::move(grant)) {}

platform::Result<http::BodyStream::Piece> InflatedEntryBody::Next() {
  if (!piece_) piece_ = std::make_unique<std::array<char, kOutputPiece>>();
  auto n = stream_.Next(*piece_);
  if (!n) return platform::Fail(std::move(n.error()));
  // The content was checked whole before: it cannot end before its size unless the
  // archive changed, which the stream reports as an error.
  if (*n == 0) return platform::Fail(errChanged(src_));
  const bool last = stream_.Produced() == size_;
  if (last) {
    // The piece that completes the content goes out only once the stream has passed its
    // checks at its end.
    char more = 0;
    for (;;) {
      auto tail = stream_.Next({&more, 1});
      if (!tail) return platform::Fail(std::move(tail.error()));
      if (*tail == 0) break;
    }
    if (src_.Changed()) return platform::Fail(errChanged(src_));
  }
  return Piece{.bytes = std::string_view(piece_->data(), *n), .last = last};
}

}  // namespace server
