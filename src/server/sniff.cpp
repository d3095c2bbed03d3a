/*
 * Guesses a content type from the first bytes of a body by walking a table of signature rules.
 * SniffContentType cuts the data to kSniffLen and hands it to matches for one rule after another,
 * which picks the comparison by the rule's Match value. Table order matters: the text rule accepts
 * whatever holds no binary control byte, so it has to stay last, behind the specific signatures.
 */
#include <cstdint>

#include "platform/text/ascii.h"
#include "server/content_type.h"

namespace server {
namespace {

using namespace std::string_view_literals;

enum class Match {
  kBytes,    // head, `gap` bytes of any value, tail; compared exactly
  kHtmlTag,  // head in either letter case, then a blank or ">"
  kMp4,      // an ISO media file whose brands include "mp4"
  kText,     // no byte that only binary data holds
};

struct SniffRule {
  Match match;
  bool after_space;  // skip leading white space before matching
  std::string_view head;
  size_t gap;
  std::string_view tail;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr SniffRule htmlTag(std::string_view tag) {
  return {Match::kHtmlTag, true, tag, 0, {}, kHtml};
}

// A head holding a NUL byte must come as an sv literal, since converting a plain literal to a view
// stops at the first NUL.
constexpr SniffRule bytes(std::string_view head, std::string_view type) {
  return {Match::kBytes, false, head, 0, {}, type};
}

// The gap counts towards the required length even with no tail: EF BB BF with gap 1 needs four
// bytes of data.
constexpr SniffRule bytes(std::string_view head, size_t gap, std::string_view tail,
                          std::string_view type) {
  return {Match::kBytes, false, head, gap, tail, type};
}

// Tried in order; the first match wins.
constexpr SniffRule kRules[] = {
    htmlTag("<!DOCTYPE HTML"),
    htmlTag("<HTML"),
    htmlTag("<HEAD"),
    htmlTag("<SCRIPT"),
    htmlTag("<IFRAME"),
    htmlTag("<H1"),
    htmlTag("<DIV"),
    htmlTag("<FONT"),
    htmlTag("<TABLE"),
    htmlTag("<A"),
    htmlTag("<STYLE"),
    htmlTag("<TITLE"),
    htmlTag("<B"),
    htmlTag("<BODY"),
    htmlTag("<BR"),
    htmlTag("<P"),
    htmlTag("<!--"),
    {Match::kBytes, true, "<?xml", 0, {}, "text/xml; charset=utf-8"},
    bytes("%PDF-", "application/pdf"),
    bytes("%!PS-Adobe-", "application/postscript"),
    bytes("\xFE\xFF", 2, {}, "text/plain; charset=utf-16be"),
    bytes("\xFF\xFE", 2, {}, "text/plain; charset=utf-16le"),
    bytes("\xEF\xBB\xBF", 1, {}, "text/plain; charset=utf-8"),
    bytes("\0\0\1\0"sv, "image/x-icon"),
    bytes("\0\0\2\0"sv, "image/x-icon"),
    bytes("BM", "image/bmp"),
    bytes("GIF87a", "image/gif"),
    bytes("GIF89a", "image/gif"),
    bytes("RIFF", 4, "WEBPVP", "image/webp"),
    bytes("\x89PNG\r\n\x1A\n", "image/png"),
    bytes("\xFF\xD8\xFF", "image/jpeg"),
    bytes("FORM", 4, "AIFF", "audio/aiff"),
    bytes("ID3", "audio/mpeg"),
    bytes("OggS\0"sv, "application/ogg"),
    bytes("MThd\0\0\0\6"sv, "audio/midi"),
    bytes("RIFF", 4, "AVI ", "video/avi"),
    bytes("RIFF", 4, "WAVE", "audio/wave"),
    {Match::kMp4, false, {}, 0, {}, "video/mp4"},
    bytes("\x1A\x45\xDF\xA3", "video/webm"),
    bytes({}, 34, "LP", "application/vnd.ms-fontobject"),
    bytes("\0\1\0\0"sv, "font/ttf"),
    bytes("OTTO", "font/otf"),
    bytes("ttcf", "font/collection"),
    bytes("wOFF", "font/woff"),
    bytes("wOF2", "font/woff2"),
    bytes("\x1F\x8B\x08", "application/x-gzip"),
    bytes("PK\3\4", "application/zip"),
    bytes("Rar!\x1A\7\0"sv, "application/x-rar-compressed"),
    bytes("Rar!\x1A\7\1\0"sv, "application/x-rar-compressed"),
    bytes("\0asm"sv, "application/wasm"),
    {Match::kText, true, {}, 0, {}, "text/plain; charset=utf-8"},
};

bool isSniffSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool isBinaryByte(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and pass the first test; unsigned,
  // they count as text, as UTF-8 needs.
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool matchHtmlTag(std::string_view data, std::string_view tag) {
  // The extra byte is the one after the tag, which keeps "<B" from claiming "<br>"; data ending
  // right after the tag does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (platform::text::LowerAscii(data[i]) != platform::text::LowerAscii(tag[i])) return false;
  }
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// Needs at least four bytes in `b`; 00 00 00 18 gives 24.
uint32_t bigEndian32(std::string_view b) {
  return (uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[3])};
}

bool matchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t box_size = bigEndian32(data);
  // A box reaching past the sniffed data is refused, so the brands read below stay in range. A
  // size of 24 tests offsets 8, 16 and 20.
  if (box_size % 4 != 0 || box_size > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // The brands start at offset 8; offset 12 holds the minor version, not a brand.
  for (size_t off = 8; off < box_size; off += 4) {
    // Three bytes are compared, so "mp41" and "mp42" both match.
    if (off != 12 && data.substr(off, 3) == "mp4") return true;
  }
  return false;
}

bool matches(const SniffRule& rule, std::string_view data) {
  // `data` is a by-value view, so trimming it leaves the next rule's input whole.
  if (rule.after_space) {
    while (!data.empty() && isSniffSpace(data.front())) data.remove_prefix(1);
  }
  switch (rule.match) {
    case Match::kBytes:
      // Guards the substr below, which throws when its offset lies past the end. "RIFF", gap 4,
      // "WEBPVP" needs 14 bytes and compares the tail at offset 8.
      if (data.size() < rule.head.size() + rule.gap + rule.tail.size()) return false;
      return data.starts_with(rule.head) &&
             data.substr(rule.head.size() + rule.gap, rule.tail.size()) == rule.tail;
    case Match::kHtmlTag:
      return matchHtmlTag(data, rule.head);
    case Match::kMp4:
      return matchMp4(data);
    case Match::kText:
      // Empty or all-blank data passes, so an empty body is typed as plain text.
      for (const char c : data) {
        if (isBinaryByte(c)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  for (const SniffRule& rule : kRules) {
    if (matches(rule, data)) return rule.type;
  }
  return "application/octet-stream";
}

}  // namespace server
