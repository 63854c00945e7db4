// SDP answers come from the receiver over the network: any text must parse or be refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto answer = rtc::sdp::parse_answer(text)) {
    const auto transport = answer->transport();
    if (transport.ice_ufrag.empty() && !answer->media.empty()) {
      bool all_rejected = true;
      for (const auto& media : answer->media) all_rejected = all_rejected && media.rejected();
      if (!all_rejected) __builtin_trap();  // accepted without credentials
    }
    for (const auto& media : answer->media)
      for (const auto& format : media.formats) (void)format.fmtp_value("packetization-mode");
  }
  (void)rtc::sdp::parse_candidate(text);
  return 0;
}
