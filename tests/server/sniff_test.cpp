#include <gtest/gtest.h>

#include <string>

#include "server/content_type.h"

namespace server {
namespace {

using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Returns an "ftyp" box of `size` bytes (as declared) holding `brands` after its size and type.
std::string ftyp(uint32_t size, std::string_view brands) {
  std::string box = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                     static_cast<char>(size >> 8), static_cast<char>(size)};
  return box.append("ftyp").append(brands);
}

TEST(SniffTest, Table) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  const Case cases[] = {
      // Every HTML tag, letters in either case, followed by a blank or ">".
      {"<!DOCTYPE HTML>", kHtml},
      {"<!doctype html ", kHtml},
      {"<html>", kHtml},
      {"<HTML>", kHtml},
      {"<HtMl lang=en>", kHtml},
      {"  \t\r\n\f<html>", kHtml},
      {"<head>", kHtml},
      {"<script>", kHtml},
      {"<iframe>", kHtml},
      {"<h1>", kHtml},
      {"<div>", kHtml},
      {"<font>", kHtml},
      {"<table>", kHtml},
      {"<a href=x>", kHtml},
      {"<style>", kHtml},
      {"<title>", kHtml},
      {"<b>", kHtml},
      {"<body>", kHtml},
      {"<br>", kHtml},
      {"<p>", kHtml},
      {"<!-- note -->", kHtml},
      {"<htmlx>", kText},
      {"<html", kText},
      {"<html\n", kText},
      {"<h2>", kText},
      {"\v<html>", kBinary},  // vertical tab is neither skipped nor text
      // XML after white space, exact case only.
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n <?xml", "text/xml; charset=utf-8"},
      {"<?XML", kText},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", kText},  // no white space skipping here
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks need their "any" bytes.
      {"\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"\xFE\xFF", kText},
      {"\xFF\xFE\x41\0"s, "text/plain; charset=utf-16le"},
      {"\xFF\xFE", kText},
      {"\xEF\xBB\xBFx", kText},
      {"\0\0\1\0"s, "image/x-icon"},
      {"\0\0\2\0"s, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM\0\0\0\0AIFF"s, "audio/aiff"},
      {"ID3\x04", "audio/mpeg"},
      {"OggS\0"s, "application/ogg"},
      {"OggS", kText},
      {"MThd\0\0\0\6"s, "audio/midi"},
      {"RIFF\0\0\0\0AVI "s, "video/avi"},
      {"RIFF\0\0\0\0AVIX"s, kBinary},
      {"RIFF\0\0\0\0WAVE"s, "audio/wave"},
      // MP4: a brand "mp4" anywhere in the box except at offset 12 (the minor version).
      {ftyp(24, "isom\0\0\2\0isommp41"s), "video/mp4"},
      {ftyp(16, "mp42\0\0\0\0"s), "video/mp4"},
      {ftyp(16, "isommp42"), kBinary},
      {ftyp(32, "mp42\0\0\0\0"s), kBinary},    // box larger than the data
      {ftyp(17, "mp42\0\0\0\0\0"s), kBinary},  // size not a multiple of 4
      {ftyp(20, "mp42\0\0\0\0abcd"s), "video/mp4"},
      {ftyp(8, "mp4"), kBinary},  // fewer than 12 bytes
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {std::string(33, '\0') + "LP", kBinary},
      {"\0\1\0\0"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\3\4", "application/zip"},
      {"Rar!\x1A\7\0"s, "application/x-rar-compressed"},
      {"Rar!\x1A\7\1\0"s, "application/x-rar-compressed"},
      {"\0asm"s, "application/wasm"},
      // The text rule: empty, white space only, control bytes that text may hold or not.
      {"", kText},
      {" \t\n\f\r", kText},
      {"plain words\x1B[0m\x0C", kText},
      {"caf\xC3\xA9", kText},
      {"text\x01", kBinary},
      {"text\x0B", kBinary},
      {"text\x1A", kBinary},
      {"text\x1F", kBinary},
      {"\0"s, kBinary},
      // Only the first 512 bytes count.
      {std::string(505, ' ') + "<html>", kHtml},
      {std::string(508, ' ') + "<html>", kText},
      {std::string(600, ' ') + "<html>", kText},
      {std::string(512, 'a') + "\x01", kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in.substr(0, 40)));
    EXPECT_EQ(SniffContentType(c.in), c.want);
  }
}

}  // namespace
}  // namespace server
