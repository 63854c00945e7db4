#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_address.hpp"
#include "src/error.hpp"
#include "src/webrtc_source/http_reply.hpp"
#include "src/webrtc_source/json_reply.hpp"

namespace webrtc_source {

// Where and how to reach one receiver. A pin wins over a CA file; with neither, only a
// receiver on the loopback address may be reached, over plain TCP.
struct SignalEndpoint {
  platform::SocketAddress destination;
  std::optional<std::filesystem::path> tls_ca;
  std::optional<std::string> tls_server_name;
  std::optional<std::array<std::uint8_t, 32>> tls_leaf_sha256;
};

// A refusal by status: an `Error` whose `http` holds the context ("pairing refused" or
// "trust refused") and the status. Recognise it by `error.http`.
using HttpStatusError = Error::HttpStatus;

inline constexpr std::string_view pairing_refused = "pairing refused";
inline constexpr std::string_view trust_refused = "trust refused";

// Bounds of one call. Receivers are found on an unauthenticated network, so besides the
// per-operation time-outs the reply size and the whole call's time are capped too.
struct CallLimits {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};
  std::chrono::milliseconds total{15000};
  std::size_t max_reply_bytes = 1024 * 1024;
};

// One POST with a JSON body on a fresh connection; the reply is read to the end of the stream.
// The status is not judged here.
Result<HttpReply> post_json(const SignalEndpoint& endpoint, std::string_view path,
                            std::string_view body, const CallLimits& limits = {});

Result<PairingGrant> pair(const SignalEndpoint& endpoint, std::string_view code);
Result<TrustGrant> issue_trust(const SignalEndpoint& endpoint, std::string_view pairing_token);
Result<PairingGrant> pair_with_trust(const SignalEndpoint& endpoint,
                                     std::string_view trust_token);
Result<AnswerResponse> post_offer(const SignalEndpoint& endpoint, std::string_view sdp,
                                  std::string_view pairing_token);
// The status of any reply; the body is discarded.
Result<std::uint16_t> post_stop(const SignalEndpoint& endpoint, std::string_view session_id);
// Sends the stop notice and reports the outcome on standard error only.
void notify_stop(const SignalEndpoint& endpoint, std::string_view session_id);

// The exact request bodies, compact, members in declared order.
Result<std::string> pair_body(std::string_view code);
Result<std::string> issue_trust_body(std::string_view pairing_token);
Result<std::string> pair_with_trust_body(std::string_view trust_token);
Result<std::string> offer_body(std::string_view sdp, std::string_view pairing_token);
Result<std::string> stop_body(std::string_view session_id);

// A CA file is a few certificates; the bound keeps a wrong path from filling memory.
inline constexpr std::size_t max_ca_file_bytes = 1024 * 1024;

// DER bytes of every "CERTIFICATE" section of a PEM file, in file order. Only a regular file of
// at most `max_ca_file_bytes` is read.
Result<std::vector<std::vector<std::uint8_t>>> read_pem_certificates(
    const std::filesystem::path& path);

}  // namespace webrtc_source
