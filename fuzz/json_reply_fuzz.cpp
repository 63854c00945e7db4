// The strict JSON readers of receiver replies on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/webrtc_source/json_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)webrtc_source::read_pairing_grant(body);
  (void)webrtc_source::read_trust_grant(body);
  (void)webrtc_source::read_answer_response(body);
  return 0;
}
