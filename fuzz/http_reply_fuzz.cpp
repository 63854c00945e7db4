// The signaling HTTP reply reader on arbitrary receiver bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/webrtc_source/http_reply.hpp"
#include "src/webrtc_source/unicode_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reply = webrtc_source::parse_http_reply(bytes);
  if (reply) {
    // The body is the tail of what was read, never more.
    if (reply->body.size() + 4 > bytes.size()) __builtin_trap();
    if (bytes.substr(bytes.size() - reply->body.size()) != reply->body) __builtin_trap();
  }
  const auto cleaned = webrtc_source::underscore_white_space(bytes);
  if (cleaned.size() > bytes.size()) __builtin_trap();
  return 0;
}
