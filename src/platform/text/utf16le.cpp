/*
 * Assembles bytes into 16-bit units and units into code points, which it appends as UTF-8. Decode
 * pairs up the bytes and passes each unit to unit(), which joins surrogates. An odd byte and an
 * unpaired surrogate are kept in members between calls, so a cut may fall anywhere; Finish flushes
 * both and resets the decoder.
 */
#include "platform/text/utf16le.h"

namespace platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool isSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

void appendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, sizeof b);
  } else if (cp < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (cp >> 12)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, sizeof b);
  } else {
    const char b[] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, sizeof b);
  }
}

}  // namespace

void Utf16leDecoder::unit(char16_t u, std::string& out) {
  if (at_start_) {
    // Cleared by the first unit whatever it is, so a later U+FEFF is kept as a character.
    at_start_ = false;
    if (u == 0xFEFF) return;
  }
  if (pending_ != 0) {
    const char16_t p = pending_;
    pending_ = 0;
    if (isLow(u)) {
      if (isHigh(p)) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUtf8(0x10000 + ((static_cast<char32_t>(p) - 0xD800) << 10) + (u - 0xDC00), out);
      } else {
        // Two low surrogates in a row stand for one bad character, not two.
        appendUtf8(kReplacement, out);
      }
      return;
    }
    // The unit after a bad surrogate is not swallowed: it is decoded on its own below.
    appendUtf8(kReplacement, out);
  }
  if (isSurrogate(u)) {
    // A low surrogate is held as well, although it cannot start a pair, so that a second low one
    // can be merged with it.
    pending_ = u;
    return;
  }
  appendUtf8(u, out);
}

void Utf16leDecoder::Decode(std::string_view in, std::string& out) {
  std::size_t i = 0;
  // The held byte is the low half of its unit. An empty piece must leave it held, as there is no
  // high half yet.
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
  // Both may be held at once, a surrogate followed by half a unit, and then each yields its own
  // U+FFFD.
  if (pending_ != 0) appendUtf8(kReplacement, out);
  if (has_odd_) appendUtf8(kReplacement, out);
  *this = Utf16leDecoder();
}

}  // namespace platform::text
