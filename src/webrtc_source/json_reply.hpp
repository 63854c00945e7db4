#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.hpp"

namespace webrtc_source {

// Reply of "/pair" and "/trust/pair".
struct PairingGrant {
  std::string token;
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
  std::optional<std::uint32_t> max_fps;
  std::vector<std::string> h264_profiles;
};

// Reply of "/trust/issue".
struct TrustGrant {
  std::string trust_token;
  std::uint64_t expires_in_seconds = 0;
};

// Reply of "/offer".
struct AnswerResponse {
  std::string sdp;
  std::optional<std::string> session_id;
};

// Strict readers of a whole reply body: exactly one JSON value (white space aside), an object
// or an array of the member values in declared order. A listed member given twice or of the
// wrong type refuses the reply; members not listed are ignored. Error texts never quote the
// reply, which may hold a token.
Result<PairingGrant> read_pairing_grant(std::string_view body);
Result<TrustGrant> read_trust_grant(std::string_view body);
Result<AnswerResponse> read_answer_response(std::string_view body);

}  // namespace webrtc_source
