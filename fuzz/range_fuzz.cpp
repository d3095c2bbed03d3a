// Feeds random conditional and range headers, an entity tag and a content size to the
// precondition evaluation and the range selection, and stops on any answer that breaks
// their promises: a range outside the content, a multipart body whose length differs from
// the one worked out in advance or passes the content's size by more than the selection
// allows, a date that does not read back as itself, a tag that is not one. Crashes,
// overflows and leaks show up through the sanitizers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/byte_range.h"
#include "platform/http/date.h"
#include "platform/http/etag.h"
#include "platform/http/multipart.h"
#include "server/conditional.h"
#include "server/range_selection.h"
#include "support/body_drain.h"

namespace {

namespace http = platform::http;

// Multipart bodies are produced in full only for contents up to this size.
constexpr int64_t kMaxProduced = 64 << 10;

void check(bool ok) {
  if (!ok) std::abort();
}

// Records the status and drains a stream with the tests' drain, which reads its file
// slices back and so fails on one that does not lie inside the file.
class Writer final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  platform::Result<size_t> Write(std::string_view data) override { return data.size(); }
  platform::Result<uint64_t> SendFile(platform::fs::UniqueFd, uint64_t, uint64_t length) override {
    return length;
  }
  platform::Result<uint64_t> SendStream(std::unique_ptr<http::BodyStream> body,
                                        uint64_t length) override {
    std::string produced;
    check(testing_support::DrainBody(*body, produced).has_value());
    check(produced.size() == length);
    return produced.size();
  }

  http::Header header;
  int status = 0;
};

// The content: one anonymous file of kMaxProduced bytes, cut to the size under test.
int contentFile() {
  static const int fd = [] {
    const int f = ::memfd_create("range-fuzz", MFD_CLOEXEC);
    std::string bytes(kMaxProduced, 'x');
    check(::write(f, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    return f;
  }();
  return fd;
}

// Splits the input at NUL bytes into at most `n` fields.
std::vector<std::string_view> fields(std::string_view in, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const size_t z = in.find('\0');
    if (z == std::string_view::npos) break;
    out.push_back(in.substr(0, z));
    in.remove_prefix(z + 1);
  }
  out.push_back(in);
  out.resize(n);
  return out;
}

void checkDate(std::string_view v) {
  const auto t = http::ParseHttpDate(v);
  if (!t || *t < 0 || *t > http::kLastHttpDate) return;
  char text[http::kHttpDateSize];
  check(http::FormatHttpDate(*t, text));
  check(http::ParseHttpDate(std::string_view(text, sizeof text)) == t);
}

void checkTag(std::string_view v) {
  const auto t = http::ScanETag(v);
  if (!t) return;
  check(t->tag.size() >= 2 && t->tag.back() == '"');
  check(t->tag.front() == '"' || t->tag.starts_with("W/\""));
  check(t->tag.data() + t->tag.size() == t->rest.data());
}

void checkRanges(std::string_view value, int64_t size) {
  const http::RangeSet set = http::ParseRangeSet(value, size);
  if (set.kind != http::RangeSet::Kind::kRanges || value.empty()) return;
  http::ByteRangeScanner scan(value, size);
  http::ByteRange r;
  uint64_t count = 0;
  while (scan.Next(r) == http::ByteRangeScanner::Step::kRange) {
    check(r.first >= 0 && r.length >= 1 && r.first < size && r.length <= size - r.first);
    ++count;
  }
  check(count == set.count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  int64_t content_size = 0;
  std::memcpy(&content_size, data, sizeof content_size);
  // Small sizes are the interesting ones most of the time.
  if (data[8] & 1) content_size &= 0xFFFF;
  if (content_size < 0) content_size = -(content_size + 1);
  const std::vector<std::string_view> f =
      fields(std::string_view(reinterpret_cast<const char*>(data) + 9, size - 9), 8);
  const std::string_view range = f[0];

  checkRanges(range, content_size);
  for (size_t i = 1; i < 7; ++i) {
    checkDate(f[i]);
    checkTag(f[i]);
  }

  http::Header request_header;
  const char* names[] = {
      "Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range"};
  for (size_t i = 0; i < 6; ++i) {
    if (!f[i].empty()) request_header.Set(names[i], f[i]);
  }
  http::Request req;
  const char* methods[] = {"GET", "HEAD", "POST", "PUT"};
  req.method = methods[(data[8] >> 1) & 3];
  req.header = &request_header;

  Writer w;
  if (!f[6].empty()) w.header.Set("Etag", f[6]);
  const timespec modtime{static_cast<time_t>(data[8] >> 3) * 100000000, 0};
  const server::Preconditions pre = server::EvaluatePreconditions(w, req, modtime);
  if (pre.answered) {
    check(w.status == 304 || w.status == 412);
    return 0;
  }
  const auto whole = static_cast<uint64_t>(content_size);
  const server::RangeSelection sel = server::SelectRange(pre.range, whole, f[7]);
  using Kind = server::RangeSelection::Kind;
  switch (sel.kind) {
    case Kind::kInvalid:
    case Kind::kPastEnd:
      check(sel.status == 416 && (sel.kind == Kind::kInvalid || whole > 0));
      return 0;
    case Kind::kWhole:
      check(sel.status == 200 && sel.offset == 0 && sel.length == whole);
      return 0;
    case Kind::kOne:
      check(sel.status == 206 && sel.offset + sel.length <= whole &&
            sel.offset == static_cast<uint64_t>(sel.range.first) &&
            sel.length == static_cast<uint64_t>(sel.range.length));
      return 0;
    case Kind::kMultipart:
      check(sel.status == 206 && sel.length <= whole + server::kMaxMultipartOverhead);
      break;
  }
  // The selection is checked without producing a large body.
  if (content_size > kMaxProduced) return 0;
  check(::ftruncate(contentFile(), content_size) == 0);
  platform::fs::UniqueFd content(::dup(contentFile()));
  (void)w.SendStream(std::make_unique<http::MultipartRanges>(std::move(content), pre.range,
                                                             content_size, f[7], sel.Boundary()),
                     sel.length);
  return 0;
}
