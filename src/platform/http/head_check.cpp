#include "platform/http/head_check.h"

#include "platform/http/head_writer.h"
#include "platform/http/status.h"
#include "platform/text/ascii.h"
#include "platform/text/decimal.h"

namespace platform::http {
namespace {

bool isVersionNumber(std::string_view s) {
  return !s.empty() && s.size() <= 3 && text::AllAsciiDigits(s);
}

}  // namespace

std::expected<RequestTarget, int> CheckHead(const HeadFacts& head, std::string& storage,
                                            std::string& scratch) {
  // No transfer coding but chunked is decoded, so the body could not be read.
  if (head.minor == 1 && head.unknown_coding) return std::unexpected(501);
  // HTTP/1.0 has no Transfer-Encoding, so a proxy of that version in front may have
  // framed the body by other means: what follows it could pass for another request.
  const bool bad_framing = head.transfer_encoding && (head.minor == 0 || !head.chunked);
  const bool bad_host = head.host_fields > 1 || (head.minor == 1 && head.host_fields == 0) ||
                        (head.host_fields == 1 && !ValidHost(head.host));
  RequestTarget target;
  if (bad_framing || bad_host || !ParseRequestTarget(head.target, target, storage, scratch)) {
    return std::unexpected(400);
  }
  return target;
}

std::optional<int> RefusedVersionStatus(std::string_view data) {
  const size_t eol = data.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = data.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view version = line.substr(line.rfind(' ') + 1);
  if (version.substr(0, 5) != "HTTP/") return 400;
  version.remove_prefix(5);
  const size_t dot = version.find('.');
  if (dot == std::string_view::npos) return 400;
  const std::string_view major = version.substr(0, dot);
  const std::string_view minor = version.substr(dot + 1);
  if (!isVersionNumber(major) || !isVersionNumber(minor)) return 400;
  // A line with a supported version only fails for its form.
  if (major == "1" && (minor == "0" || minor == "1")) return 400;
  return 505;
}

void AppendRefusal(std::string& out, int status) {
  const std::string_view reason = StatusText(status);
  AppendStatusLine(out, status);
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Connection", "close");
  // The body is the status line's text: the code's three digits, a blank and the reason.
  out.append("Content-Length: ");
  text::AppendDecimal(out, 4 + reason.size());
  out.append("\r\n\r\n");
  text::AppendDecimal(out, status);
  out.push_back(' ');
  out.append(reason);
}

}  // namespace platform::http
