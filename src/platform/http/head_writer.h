// The lines of a response head, written into the head's text: the status line and header
// fields. The framed responses (Response) and the server's own refusals write through
// these, so that every head that leaves the server has one form.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/http/status.h"
#include "platform/text/ascii.h"
#include "platform/text/decimal.h"

namespace platform::http {

// Appends "HTTP/1.1 <code> <reason phrase>" and its line end.
inline void AppendStatusLine(std::string& head, int code) {
  const std::string_view reason = StatusText(code);
  if (code < 100 || code > 999) {
    head.append("HTTP/1.1 ");
    text::AppendDecimal(head, code);
    head.push_back(' ');
    head.append(reason);
    head.append("\r\n");
    return;
  }
  // A code of three digits, the line in one growth of the head.
  const size_t at = head.size();
  const size_t end = at + 13 + reason.size() + 2;  // "HTTP/1.1 200 ", the reason, CR LF
  head.resize_and_overwrite(end, [&](char* p, size_t) {
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    kVersion.copy(p + at, kVersion.size());
    p[at + 9] = static_cast<char>('0' + code / 100);
    p[at + 10] = static_cast<char>('0' + code / 10 % 10);
    p[at + 11] = static_cast<char>('0' + code % 10);
    p[at + 12] = ' ';
    if (!reason.empty()) std::memcpy(p + at + 13, reason.data(), reason.size());
    p[end - 2] = '\r';
    p[end - 1] = '\n';
    return end;
  });
}

// Appends the field "name: value" and its line end, the value trimmed of blanks and
// cleaned as AppendFieldValue cleans it. `name` must be a valid field name.
inline void AppendField(std::string& head, std::string_view name, std::string_view value) {
  // One growth of the head for the name; the value is cleaned where it lands.
  const std::string_view trimmed = text::TrimAsciiBlanks(value);
  const size_t at = head.size();
  const size_t end = at + name.size() + 2;
  head.resize_and_overwrite(end, [&](char* p, size_t) {
    std::memcpy(p + at, name.data(), name.size());
    p[at + name.size()] = ':';
    p[at + name.size() + 1] = ' ';
    return end;
  });
  AppendFieldValue(head, trimmed);
  head.append("\r\n", 2);
}

}  // namespace platform::http
