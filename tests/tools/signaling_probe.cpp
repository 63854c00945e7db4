// Runs one signaling call against a receiver and prints its outcome on standard output:
//   signaling_probe ADDRESS [--tls-ca FILE] [--tls-server-name NAME] [--tls-leaf-sha256 HEX]
//                   CALL ARGS...
// CALL: pair CODE | issue-trust TOKEN | pair-with-trust TOKEN | offer SDP TOKEN | stop ID |
//       notify-stop ID | post PATH BODY
// Tokens are reported by length only. Exit code 0 on success, 1 on a failed call, 2 on usage.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "src/webrtc_source/signaling.hpp"

namespace ws = webrtc_source;

namespace {

// Returns 2 so each caller can end with return usage(), giving the usage exit code.
int usage() {
  std::cerr << "usage: signaling_probe ADDRESS [--tls-ca F] [--tls-server-name N] "
               "[--tls-leaf-sha256 HEX] CALL ARGS...\n";
  return 2;
}

// Accepts exactly 64 hex digits in either case and packs each pair high nibble first; for example
// "0f" as the first pair gives pin[0] = 0 * 16 + 15 = 15. Any other length, or any character
// outside 0-9, a-f, A-F, yields nullopt, which main treats as a usage error.
std::optional<std::array<std::uint8_t, 32>> parse_pin(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> pin{};
  for (std::size_t i = 0; i < 32; ++i) {
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    pin[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return pin;
}

// Prints the error and, when it carries HTTP details, a second line with their context and status;
// it always returns 1, the failed-call exit code.
int report(const Error& error) {
  std::cout << "error: " << error.message << "\n";
  if (error.http) {
    std::cout << "http_context=" << error.http->context << " http_status=" << error.http->status
              << "\n";
  }
  return 1;
}

// A limit the grant leaves unset is printed as "none".
std::string limit(const std::optional<std::uint32_t>& value) {
  return value ? std::to_string(*value) : "none";
}

// Joins the H.264 profiles with commas, no separator before the first, so an empty list prints
// "profiles=" with nothing after it; the token is reported by length only.
int print_grant(const ws::PairingGrant& grant) {
  std::string profiles;
  for (const auto& profile : grant.h264_profiles) {
    profiles += (profiles.empty() ? "" : ",") + profile;
  }
  std::cout << "ok token_length=" << grant.token.size() << " max_width=" << limit(grant.max_width)
            << " max_height=" << limit(grant.max_height) << " max_fps=" << limit(grant.max_fps)
            << " profiles=" << profiles << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  auto destination = platform::SocketAddress::parse(args[0]);
  if (!destination) return usage();
  // The endpoint starts with no CA file, no server name and no leaf pin; the flags below fill
  // these in.
  ws::SignalEndpoint endpoint{*destination, std::nullopt, std::nullopt, std::nullopt};
  std::size_t at = 1;
  // Flags are taken in name/value pairs only while a value follows the "--" word, so a lone
  // trailing flag ends up as the call name and falls through to usage. A repeated flag overwrites
  // the earlier value.
  while (at + 1 < args.size() && args[at].starts_with("--")) {
    if (args[at] == "--tls-ca") {
      endpoint.tls_ca = std::string(args[at + 1]);
    } else if (args[at] == "--tls-server-name") {
      endpoint.tls_server_name = std::string(args[at + 1]);
    } else if (args[at] == "--tls-leaf-sha256") {
      endpoint.tls_leaf_sha256 = parse_pin(args[at + 1]);
      // A pin that parse_pin rejects ends the run with the usage code rather than calling without
      // a pin.
      if (!endpoint.tls_leaf_sha256) return usage();
    } else {
      return usage();
    }
    at += 2;
  }
  // A call name must remain after the flags.
  if (at >= args.size()) return usage();
  const std::string_view call = args[at];
  // rest holds the words after the call name; the index is converted to a signed type for the
  // iterator arithmetic.
  const std::vector<std::string_view> rest(args.begin() + static_cast<long>(at) + 1, args.end());
  // need demands an exact count, so a call with extra or missing arguments matches no branch and
  // reaches usage.
  const auto need = [&](std::size_t count) { return rest.size() == count; };

  // pair and pair-with-trust print a successful grant in the same format through print_grant.
  if (call == "pair" && need(1)) {
    auto grant = ws::pair(endpoint, rest[0]);
    return grant ? print_grant(*grant) : report(grant.error());
  }
  if (call == "pair-with-trust" && need(1)) {
    auto grant = ws::pair_with_trust(endpoint, rest[0]);
    return grant ? print_grant(*grant) : report(grant.error());
  }
  if (call == "issue-trust" && need(1)) {
    auto grant = ws::issue_trust(endpoint, rest[0]);
    if (!grant) return report(grant.error());
    std::cout << "ok trust_token_length=" << grant->trust_token.size()
              << " expires_in_seconds=" << grant->expires_in_seconds << "\n";
    return 0;
  }
  // The SDP comes first and the token second; the answer's session id prints as "none" when it is
  // absent.
  if (call == "offer" && need(2)) {
    auto answer = ws::post_offer(endpoint, rest[0], rest[1]);
    if (!answer) return report(answer.error());
    std::cout << "ok sdp_length=" << answer->sdp.size()
              << " session_id=" << answer->session_id.value_or("none") << "\n";
    return 0;
  }
  if (call == "stop" && need(1)) {
    auto status = ws::post_stop(endpoint, rest[0]);
    if (!status) return report(status.error());
    std::cout << "ok status=" << *status << "\n";
    return 0;
  }
  if (call == "notify-stop" && need(1)) {
    // Nothing is read back from notify_stop here, so "ok" is printed and 0 returned whenever the
    // call returns.
    ws::notify_stop(endpoint, rest[0]);
    std::cout << "ok\n";
    return 0;
  }
  if (call == "post" && need(2)) {
    auto reply = ws::post_json(endpoint, rest[0], rest[1]);
    if (!reply) return report(reply.error());
    std::cout << "ok status=" << reply->status << " body_length=" << reply->body.size() << "\n";
    return 0;
  }
  // An unknown call name, or a known one with the wrong number of arguments, ends here.
  return usage();
}
