#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/error.hpp"

namespace webrtc_source {

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// Reads a whole HTTP/1.x reply as the receiver sent it: the status from the second piece of
// the status line, the body as every byte after the blank line. No header is interpreted:
// neither a length nor a transfer coding is applied.
Result<HttpReply> parse_http_reply(std::string_view reply);

// A decimal number from 0 to 65535 with an optional leading '+'.
Result<std::uint16_t> parse_status_number(std::string_view text);

}  // namespace webrtc_source
