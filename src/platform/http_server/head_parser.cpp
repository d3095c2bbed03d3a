#include "platform/http_server/head_parser.h"

#include <array>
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

}  // namespace

size_t HeadParser::TryQuick(std::string_view data) {
  if (got_some() || quick_) return 0;
  if (data.size() > kMaxQuickHead) data = data.substr(0, kMaxQuickHead);
  const char* p = data.data();
  const char* const end = p + data.size();

  const char* const method = p;
  while (p < end && is(*p, kToken)) ++p;
  if (p == method || p == end || *p != ' ') return 0;
  const std::string_view method_text(method, static_cast<size_t>(p - method));
  ++p;
  const char* const target = p;
  p = skipClass(p, end, kTarget, 0x21);
  if (p == target || p == end || *p != ' ') return 0;
  const std::string_view target_text(target, static_cast<size_t>(p - target));
  ++p;
  constexpr std::string_view kVersion = "HTTP/1.";
  if (end - p < static_cast<ptrdiff_t>(kVersion.size() + 3) ||
      std::memcmp(p, kVersion.data(), kVersion.size()) != 0) {
    return 0;
  }
  p += kVersion.size();
  if ((*p != '0' && *p != '1') || p[1] != '\r' || p[2] != '\n') return 0;
  const int version = 10 + (*p - '0');
  p += 3;

  // The fields go into the map, empty until now, as they are read; a head refused
  // part-way empties it again for Beast.
  const auto refuse = [this] {
    header_.Clear();
    host_fields_ = 0;
    return size_t{0};
  };
  int count = 0;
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
    const char* const name = p;
    while (p < end && is(*p, kToken)) ++p;
    if (p == name || p == end || *p != ':') return refuse();
    const std::string_view name_text(name, static_cast<size_t>(p - name));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* const value = p;
    p = skipClass(p, end, kValue, 0x20);
    // A line ends with CRLF, and the next does not start with a blank (an obsolete fold).
    if (end - p < 3 || p[0] != '\r' || p[1] != '\n' || p[2] == ' ' || p[2] == '\t') {
      return refuse();
    }
    const char* value_end = p;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    const std::string_view value_text(value, static_cast<size_t>(value_end - value));
    p += 2;
    // The fields that frame a body or change the connection go to Beast, but for the
    // plainest Connection fields.
    switch (name_text.size()) {
      case 4:
        if (foldEquals(name_text, "host")) ++host_fields_;
        break;
      case 6:
        if (foldEquals(name_text, "expect")) return refuse();
        break;
      case 7:
        if (foldEquals(name_text, "upgrade")) return refuse();
        break;
      case 10:
        if (foldEquals(name_text, "connection")) {
          if (foldEquals(value_text, "close")) {
            close = true;
          } else if (foldEquals(value_text, "keep-alive")) {
            keep = true;
          } else {
            return refuse();
          }
        }
        break;
      case 14:
        if (foldEquals(name_text, "content-length")) return refuse();
        break;
      case 16:
        if (foldEquals(name_text, "proxy-connection")) return refuse();
        break;
      case 17:
        if (foldEquals(name_text, "transfer-encoding")) return refuse();
        break;
      default:
        break;
    }
    header_.Add(name_text, value_text);
    ++count;
  }

  method_.assign(method_text);
  target_.assign(target_text);
  version_ = version;
  quick_ = true;
  // HTTP/1.1 keeps the connection unless it is to close; HTTP/1.0 only when asked to,
  // whatever else it says, as Beast has it.
  quick_keep_alive_ = version == 11 ? !close : keep;
  return static_cast<size_t>(p - data.data());
}

}  // namespace platform::http
