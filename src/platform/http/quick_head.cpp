#include "platform/http/quick_head.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::http {
namespace {

// The characters of a token, and those of a target or a value that TryQuick takes.
enum : unsigned char { kToken = 1, kTarget = 2, kValue = 4 };

constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0x21; c <= 0x7E; ++c) t[c] = kTarget | kValue;
  t[' '] = kValue;
  t['\t'] = kValue;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kToken;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kToken;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kToken;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    t[static_cast<unsigned char>(c)] |= kToken;
  return t;
}();

// A head longer than this, or with more fields, goes to Beast.
constexpr size_t kMaxQuickHead = 16 << 10;
constexpr int kMaxQuickFields = 100;

bool is(char c, unsigned char cls) { return (kClass[static_cast<unsigned char>(c)] & cls) != 0; }

// Returns the first byte from `p` on that is not of `cls`, `end` if none: eight bytes at a
// time while they all lie in [lo, 0x7E], which every byte of the class does, then byte by
// byte. A byte below `lo` has its high bit set in (b - lo) without having it in b, one
// above 0x7E in (b + 1) or in b itself.
const char* skipClass(const char* p, const char* end, unsigned char cls, uint64_t lo) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  while (end - p >= 8) {
    uint64_t b = 0;
    std::memcpy(&b, p, 8);
    if (((((b - lo * kOnes) & ~b) | (b + kOnes) | b) & kHigh) != 0) break;
    p += 8;
  }
  while (p < end && is(*p, cls)) ++p;
  return p;
}

bool foldEquals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

// The request line of a head of the plainest form.
struct QuickLine {
  std::string_view method;
  std::string_view target;
  int version = 0;
};

// Reads the request line at `p`: a token method, a target of visible ASCII characters and
// HTTP/1.0 or HTTP/1.1, one blank between them, CRLF at its end. Returns where the line
// ends, null when it is not of that form or does not end before `end`.
const char* quickRequestLine(const char* p, const char* const end, QuickLine& line) {
  const char* const method = p;
  while (p < end && is(*p, kToken)) ++p;
  if (p == method || p == end || *p != ' ') return nullptr;
  line.method = std::string_view(method, static_cast<size_t>(p - method));
  ++p;
  const char* const target = p;
  p = skipClass(p, end, kTarget, 0x21);
  if (p == target || p == end || *p != ' ') return nullptr;
  line.target = std::string_view(target, static_cast<size_t>(p - target));
  ++p;
  constexpr std::string_view kVersion = "HTTP/1.";
  if (end - p < static_cast<ptrdiff_t>(kVersion.size() + 3) ||
      std::memcmp(p, kVersion.data(), kVersion.size()) != 0) {
    return nullptr;
  }
  p += kVersion.size();
  if ((*p != '0' && *p != '1') || p[1] != '\r' || p[2] != '\n') return nullptr;
  line.version = 10 + (*p - '0');
  return p + 3;
}

// Reads the field line at `p`: a token name followed by its colon, a value of visible
// ASCII characters, blanks and tabs, CRLF at its end, and no blank at the start of the
// next line (an obsolete fold). Returns where the line ends, null when it is not of that
// form or the head does not go on past it.
const char* quickField(const char* p, const char* const end, std::string_view& name,
                       std::string_view& value) {
  const char* const name_at = p;
  while (p < end && is(*p, kToken)) ++p;
  if (p == name_at || p == end || *p != ':') return nullptr;
  name = std::string_view(name_at, static_cast<size_t>(p - name_at));
  ++p;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  const char* const value_at = p;
  p = skipClass(p, end, kValue, 0x20);
  if (end - p < 3 || p[0] != '\r' || p[1] != '\n' || p[2] == ' ' || p[2] == '\t') {
    return nullptr;
  }
  const char* value_end = p;
  while (value_end > value_at && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
  value = std::string_view(value_at, static_cast<size_t>(value_end - value_at));
  return p + 2;
}

// What a field of a quick head tells of it.
enum class QuickField { kPlain, kHost, kClose, kKeepAlive, kRefused };

// The fields that frame a body or change the connection go to Beast, but for the plainest
// Connection fields. The names are told apart by their length first.
QuickField classify(std::string_view name, std::string_view value) {
  switch (name.size()) {
    case 4:
      return foldEquals(name, "host") ? QuickField::kHost : QuickField::kPlain;
    case 6:
      return foldEquals(name, "expect") ? QuickField::kRefused : QuickField::kPlain;
    case 7:
      return foldEquals(name, "upgrade") ? QuickField::kRefused : QuickField::kPlain;
    case 10:
      if (!foldEquals(name, "connection")) return QuickField::kPlain;
      if (foldEquals(value, "close")) return QuickField::kClose;
      return foldEquals(value, "keep-alive") ? QuickField::kKeepAlive : QuickField::kRefused;
    case 14:
      return foldEquals(name, "content-length") ? QuickField::kRefused : QuickField::kPlain;
    case 16:
      return foldEquals(name, "proxy-connection") ? QuickField::kRefused : QuickField::kPlain;
    case 17:
      return foldEquals(name, "transfer-encoding") ? QuickField::kRefused : QuickField::kPlain;
    default:
      return QuickField::kPlain;
  }
}

}  // namespace

size_t ParseQuickHead(std::string_view data, Header& header, QuickHead& head) {
  if (data.size() > kMaxQuickHead) data = data.substr(0, kMaxQuickHead);
  const char* const end = data.data() + data.size();
  QuickLine line;
  const char* p = quickRequestLine(data.data(), end, line);
  if (p == nullptr) return 0;

  // The fields go into the map, empty until now, as they are read; a head refused
  // part-way empties it again.
  const auto refuse = [&header] {
    header.Clear();
    return size_t{0};
  };
  int count = 0;
  int hosts = 0;
  bool close = false;
  bool keep = false;
  for (;;) {
    if (end - p < 2) return refuse();
    if (p[0] == '\r') {
      if (p[1] != '\n') return refuse();
      p += 2;
      break;
    }
    if (count == kMaxQuickFields) return refuse();
    std::string_view name;
    std::string_view value;
    p = quickField(p, end, name, value);
    if (p == nullptr) return refuse();
    switch (classify(name, value)) {
      case QuickField::kPlain:
        break;
      case QuickField::kHost:
        ++hosts;
        break;
      case QuickField::kClose:
        close = true;
        break;
      case QuickField::kKeepAlive:
        keep = true;
        break;
      case QuickField::kRefused:
        return refuse();
    }
    header.Add(name, value);
    ++count;
  }

  head.method = line.method;
  head.target = line.target;
  head.version = line.version;
  head.host_fields = hosts;
  // HTTP/1.1 keeps the connection unless it is to close; HTTP/1.0 only when asked to,
  // whatever else it says, as Beast has it.
  head.keep_alive = line.version == 11 ? !close : keep;
  return static_cast<size_t>(p - data.data());
}

}  // namespace platform::http
