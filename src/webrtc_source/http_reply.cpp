/*
 * Turns a raw HTTP/1.x reply into a status and a body. parse_http_reply finds the end of the
 * header, checks that the header is UTF-8, splits the status line on Unicode white space and
 * passes the second piece to parse_status_number, which accepts only decimal digits after an
 * optional '+'.
 */
#include "src/webrtc_source/http_reply.hpp"

#include "src/webrtc_source/unicode_text.hpp"

namespace webrtc_source {

Result<std::uint16_t> parse_status_number(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid digit found in string");
  std::uint32_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Clamping keeps a long run of digits from overflowing the accumulator. The loop still reads
    // to the end, so "65536x" fails on the bad digit, while "70000" fails as too large.
    if (value > 65535) {
      too_large = true;
      value = 65535;
    }
  }
  if (too_large) return fail("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

Result<HttpReply> parse_http_reply(std::string_view reply) {
  const auto blank = reply.find("\r\n\r\n");
  if (blank == std::string_view::npos) return fail("invalid signaling HTTP response");
  const std::string_view header = reply.substr(0, blank);
  if (const auto bad = first_invalid_utf8(header)) {
    return fail("invalid utf-8 in signaling HTTP header at byte " + std::to_string(*bad));
  }
  if (header.empty()) return fail("invalid signaling HTTP status");
  // Only the first line counts, and a trailing '\r' is dropped. "HTTP/1.1 200 OK" gives the pieces
  // "HTTP/1.1", "200" and "OK", so the status is 200.
  std::string_view status_line = header.substr(0, header.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  const auto pieces = split_unicode_white_space(status_line);
  if (pieces.size() < 2) return fail("invalid signaling HTTP status");
  auto status = parse_status_number(pieces[1]);
  if (!status) return std::unexpected(status.error());
  return HttpReply{*status, std::string(reply.substr(blank + 4))};
}

}  // namespace webrtc_source
