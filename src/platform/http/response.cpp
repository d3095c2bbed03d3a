#include "platform/http/response.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/fs/io.h"
#include "platform/http/date.h"
#include "platform/http/head_writer.h"
#include "platform/http/status.h"
#include "platform/memory/policy.h"
#include "platform/text/ascii.h"
#include "platform/text/decimal.h"

namespace platform::http {
namespace {

// A file slice of at most this many bytes is read into the body at once, so that it goes
// out with the head in one gather write: for small files a read and a write cost less than
// a write of the head and a sendfile. Kept within memory::kKeepResponseBody so that the buffer
// that holds it stays with the connection.
constexpr uint64_t kInlineFileLimit = 16 << 10;
static_assert(kInlineFileLimit <= memory::kKeepResponseBody);

using text::TrimAsciiBlanks;

// Reports whether the comma-separated list `value` holds `token` in any letter case.
bool hasToken(std::string_view value, std::string_view token) {
  return !text::EveryListElement(
      value, [token](std::string_view e) { return !text::EqualFoldAscii(e, token); });
}

std::optional<int64_t> parseLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  // A length of up to 18 digits cannot pass int64, and a plain loop reads it in a fraction
  // of from_chars's time; only longer ones go through from_chars.
  if (v.size() <= 18) {
    int64_t digits = 0;
    for (const char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      digits = digits * 10 + (c - '0');
    }
    return digits;
  }
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

bool noLengthAllowed(int status) { return (status >= 100 && status <= 199) || status == 204; }

}  // namespace

void Response::Reset(bool head_method, int proto_minor, bool keep_alive_requested) {
  header_.Clear();
  head_.clear();
  body_.clear();
  segments_.clear();
  owned_.clear();
  send_failure_ = nullptr;
  offloaded_ = nullptr;
  if (stop_.stop_possible()) stop_ = std::stop_source(std::nostopstate);
  head_method_ = head_method;
  proto_minor_ = proto_minor;
  keep_alive_requested_ = keep_alive_requested;
  status_ = 0;
  has_date_ = false;
  handler_close_ = false;
  declared_length_ = -1;
  written_ = 0;
  framing_ = Framing::kNone;
  keep_alive_ = false;
}

void Response::Release() {
  segments_.clear();
  owned_.clear();
  send_failure_ = nullptr;
  if (segments_.capacity() > memory::kKeepResponseSegments) std::vector<Segment>().swap(segments_);
  if (body_.capacity() > memory::kKeepResponseBody) std::string().swap(body_);
  if (head_.capacity() > memory::kKeepResponseHead) std::string().swap(head_);
}

void Response::WriteHeader(int status) {
  if (status_ != 0) return;
  // A code that cannot stand in a status line is a handler fault; answer it as one.
  if (status < 100 || status > 999) status = 500;
  snapshot(status);
}

void Response::WriteHeaderWith(int status, std::span<const HeadField> fields) {
  if (status_ != 0) return;
  // Which of the fields took the place of a map field is kept in one bit each; more fields
  // than that go the way of the header map.
  if (fields.size() > 64) {
    ResponseWriter::WriteHeaderWith(status, fields);
    return;
  }
  if (status < 100 || status > 999) status = 500;
  startHead(status);
  uint64_t placed = 0;
  for (const Header::Field& f : header_) {
    if (!f.valid_name) continue;
    std::string_view value = f.value;
    size_t i = 0;
    while (i < fields.size() && fields[i].name != f.name) ++i;
    if (i < fields.size()) {
      // The first field of the name takes the given value; later ones go, as Set drops them.
      const uint64_t bit = uint64_t{1} << i;
      if ((placed & bit) != 0) continue;
      placed |= bit;
      value = fields[i].value;
    }
    appendField(f.name, value);
  }
  appendGiven(fields, placed);
}

// Writes the status line and the handler's fields into the head. Later changes to the
// header map are not seen, and the framing fields are the server's to write.
void Response::snapshot(int status) {
  startHead(status);
  for (const Header::Field& f : header_) {
    if (f.valid_name) appendField(f.name, f.value);
  }
}

void Response::startHead(int status) {
  status_ = status;
  head_.clear();
  AppendStatusLine(head_, status);
}

// Takes note of what the field `name: value` tells the server that frames the response,
// and returns whether it goes into the head, and whether as the declared length.
// Inlined: it runs for every field of every response.
[[gnu::always_inline]] inline Response::FieldUse Response::noteField(std::string_view name,
                                                                     std::string_view value) {
  // The names the server frames the response by, told apart by their length first.
  switch (name.size()) {
    case 17:
      if (name == "Transfer-Encoding") return FieldUse::kSkip;
      break;
    case 10:
      if (name == "Connection") {
        if (hasToken(value, "close")) handler_close_ = true;
        return FieldUse::kSkip;
      }
      break;
    case 14:
      if (name == "Content-Length") {
        if (declared_length_ >= 0 || noLengthAllowed(status_)) return FieldUse::kSkip;
        const auto length = parseLength(TrimAsciiBlanks(value));
        if (!length) return FieldUse::kSkip;
        declared_length_ = *length;
        return FieldUse::kLength;
      }
      break;
    case 4:
      if (name == "Date") has_date_ = true;
      break;
    default:
      break;
  }
  return FieldUse::kKeep;
}

void Response::appendField(std::string_view name, std::string_view value) {
  const FieldUse use = noteField(name, value);
  if (use == FieldUse::kSkip) return;
  const size_t at = head_.size();
  AppendField(head_, name, value);
  if (use == FieldUse::kLength) {
    length_field_at_ = at;
    length_field_size_ = head_.size() - at;
  }
}

// Appends those of `fields` whose bit is clear in `placed`, in one growth of the head: each
// value is trimmed and cleaned where it lands, as AppendField does, but for a verbatim one.
void Response::appendGiven(std::span<const HeadField> fields, uint64_t placed) {
  size_t bound = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if ((placed >> i & 1) == 0) bound += fields[i].name.size() + fields[i].value.size() + 4;
  }
  if (bound == 0) return;
  const size_t at = head_.size();
  head_.resize_and_overwrite(at + bound, [&](char* p, size_t) {
    size_t end = at;
    for (size_t i = 0; i < fields.size(); ++i) {
      if ((placed >> i & 1) != 0) continue;
      const HeadField& f = fields[i];
      const FieldUse use = noteField(f.name, f.value);
      if (use == FieldUse::kSkip) continue;
      const size_t start = end;
      std::memcpy(p + end, f.name.data(), f.name.size());
      end += f.name.size();
      p[end++] = ':';
      p[end++] = ' ';
      const std::string_view value = f.verbatim ? f.value : TrimAsciiBlanks(f.value);
      if (!value.empty()) {
        std::memcpy(p + end, value.data(), value.size());
        if (!f.verbatim) BlankFieldControls(p + end, value.size());
        end += value.size();
      }
      p[end++] = '\r';
      p[end++] = '\n';
      if (use == FieldUse::kLength) {
        length_field_at_ = start;
        length_field_size_ = end - start;
      }
    }
    return end;
  });
}

Status Response::admit(uint64_t length) {
  if (status_ == 0) snapshot(200);
  if (!BodyAllowedForStatus(status_)) {
    return Fail(Error("http: request method or response status code does not allow body"));
  }
  written_ += length;
  return {};
}

Result<size_t> Response::Write(std::string_view data) {
  if (auto st = admit(data.size()); !st) return Fail(std::move(st.error()));
  if (head_method_ || data.empty()) return data.size();
  body_.append(data);
  grewBody(data.size());
  return data.size();
}

void Response::grewBody(size_t n) {
  if (!segments_.empty() && segments_.back().InMemory() && segments_.back().owned < 0) {
    segments_.back().length += n;
  } else {
    segments_.push_back(Segment{fs::UniqueFd(), body_.size() - n, n, -1, nullptr});
  }
}

Result<size_t> Response::WriteOwned(std::string body) {
  const size_t n = body.size();
  if (auto st = admit(n); !st) return Fail(std::move(st.error()));
  if (head_method_ || n == 0) return n;
  owned_.push_back(std::move(body));
  segments_.push_back(Segment{fs::UniqueFd(), 0, n, static_cast<int>(owned_.size() - 1), nullptr});
  return n;
}

Result<uint64_t> Response::SendFile(fs::UniqueFd file, uint64_t offset, uint64_t length) {
  constexpr auto kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!file.Valid() || offset > kMaxOffset || length > kMaxOffset - offset) {
    return Fail(Error("http: invalid file segment"));
  }
  if (auto st = admit(length); !st) return Fail(std::move(st.error()));
  if (head_method_ || length == 0) return length;
  if (length <= kInlineFileLimit) {
    const size_t at = body_.size();
    const auto n = static_cast<size_t>(length);
    bool whole = false;
    body_.resize_and_overwrite(at + n, [&](char* p, size_t) {
      whole = fs::ReadFullAt(file.Get(), std::span<char>(p + at, n), offset);
      return whole ? at + n : at;
    });
    if (whole) {
      grewBody(n);
      return length;
    }
    // A file that cannot be read here goes out as it would have without the read, and
    // fails the same way when it is sent.
  }
  segments_.push_back(Segment{std::move(file), offset, length, -1, nullptr});
  return length;
}

Result<uint64_t> Response::SendStream(std::unique_ptr<BodyStream> body, uint64_t length) {
  if (!body) return Fail(Error("http: invalid body stream"));
  if (auto st = admit(length); !st) return Fail(std::move(st.error()));
  if (head_method_ || length == 0) return length;
  segments_.push_back(Segment{fs::UniqueFd(), 0, length, -1, std::move(body)});
  return length;
}

Result<uint64_t> Response::DeclareLength(uint64_t length) {
  if (!head_method_) return Fail(Error("http: a body length without the body is only for HEAD"));
  if (auto st = admit(length); !st) return Fail(std::move(st.error()));
  return length;
}

void Response::Finish(bool must_close) {
  if (status_ == 0) snapshot(200);
  const bool body_allowed = BodyAllowedForStatus(status_);
  const bool send_body = body_allowed && !head_method_;

  // A declared length that the body does not have (an extra header from the command line
  // can set any) would cut the body short or leave the client waiting: the server frames
  // such a response itself. Without a body to send, the declared length describes the
  // content and stays.
  if (declared_length_ >= 0 && written_ != static_cast<uint64_t>(declared_length_) &&
      (send_body || written_ != 0)) {
    head_.erase(length_field_at_, length_field_size_);
    declared_length_ = -1;
  }

  if (declared_length_ >= 0) {
    framing_ = send_body ? Framing::kLength : Framing::kNone;
  } else if (body_allowed && written_ <= kLengthFramingLimit) {
    if (!head_method_ || written_ > 0) {
      head_.append("Content-Length: ");
      text::AppendDecimal(head_, written_);
      head_.append("\r\n");
    }
    framing_ = send_body ? Framing::kLength : Framing::kNone;
  } else if (!send_body) {
    framing_ = Framing::kNone;
  } else if (proto_minor_ >= 1) {
    head_.append("Transfer-Encoding: chunked\r\n");
    framing_ = Framing::kChunked;
  } else {
    framing_ = Framing::kClose;
  }

  keep_alive_ =
      keep_alive_requested_ && !must_close && !handler_close_ && framing_ != Framing::kClose;
  if (!has_date_) {
    head_.append("Date: ");
    AppendCurrentHttpDate(head_);
    head_.append("\r\n");
  }
  if (proto_minor_ >= 1) {
    if (!keep_alive_) head_.append("Connection: close\r\n");
  } else if (keep_alive_) {
    head_.append("Connection: keep-alive\r\n");
  } else if (keep_alive_requested_) {
    head_.append("Connection: close\r\n");
  }
  head_.append("\r\n");
}

}  // namespace platform::http
