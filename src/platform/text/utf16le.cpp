/*
 * Converts in two stages, each with its own carry-over between calls. Decode joins bytes into
 * 16-bit units and keeps an odd byte in `odd_`; unit joins surrogates and keeps an unpaired one in
 * `pending_`. Finish must come last, to flush both and reset the state.
 */
#include "platform/text/utf16le.h"

#include "platform/text/unicode.h"

namespace platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool isSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

}  // namespace

void Utf16leDecoder::unit(char16_t u, std::string& out) {
  if (at_start_) {
    at_start_ = false;
    if (u == 0xFEFF) return;
  }
  if (pending_ != 0) {
    const char16_t p = pending_;
    // Cleared before `u` is judged, since `u` may itself become the pending surrogate below.
    pending_ = 0;
    if (isLow(u)) {
      if (isHigh(p)) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        AppendRune(out, 0x10000 + ((static_cast<char32_t>(p) - 0xD800) << 10) + (u - 0xDC00));
      } else {
        // Two low surrogates in a row stand for one bad character, not two.
        AppendRune(out, kReplacement);
      }
      return;
    }
    // The unit after a bad surrogate is not swallowed: it is decoded on its own below.
    AppendRune(out, kReplacement);
  }
  if (isSurrogate(u)) {
    // A low surrogate waits too, so that a second one can merge with it.
    pending_ = u;
    return;
  }
  AppendRune(out, u);
}

void Utf16leDecoder::Decode(std::string_view in, std::string& out) {
  std::size_t i = 0;
  // An empty piece leaves the odd byte waiting.
  if (has_odd_ && !in.empty()) {
    has_odd_ = false;
    unit(static_cast<char16_t>(odd_ | (static_cast<unsigned char>(in[0]) << 8)), out);
    i = 1;
  }
  for (; i + 1 < in.size(); i += 2) {
    unit(static_cast<char16_t>(static_cast<unsigned char>(in[i]) |
                               (static_cast<unsigned char>(in[i + 1]) << 8)),
         out);
  }
  if (i < in.size()) {
    has_odd_ = true;
    odd_ = static_cast<unsigned char>(in[i]);
  }
}

void Utf16leDecoder::Finish(std::string& out) {
  if (pending_ != 0) AppendRune(out, kReplacement);
  if (has_odd_) AppendRune(out, kReplacement);
  *this = Utf16leDecoder();
}

}  // namespace platform::text
