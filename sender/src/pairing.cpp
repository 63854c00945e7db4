/*
 * Pairs the sender with a receiver, either by a pairing code tried on each destination or by a
 * trust token stored for the first destination, then turns the grant into the run's starting
 * state. pair chooses the path by whether a code was given, and pair_and_prepare builds on it with
 * the control channel and the encode parameters. The diagnostic lines written here name codes and
 * tokens only as "redacted".
 */
#include "sender/src/pairing.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "sender/src/trust_store.hpp"

namespace pairing {

namespace {

// Flushed at once, so each line reaches standard error even if the process ends soon after.
void diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// False when the error carries no HTTP part at all.
bool is_status(const Error& error, std::uint16_t status) {
  return error.http && error.http->status == status;
}

// Asks the accepted receiver for a trust token and stores it. A failure only costs the token.
void keep_trust(const trust_store::TrustStore& store, const Paired& paired, const UnixClock& now) {
  const auto grant = webrtc_source::issue_trust(paired.endpoint, paired.grant.token);
  if (!grant) {
    diagnostic("trust_issue result=failed");
    return;
  }
  const auto expiry = trust_store::expiry_after(now(), grant->expires_in_seconds);
  // Both failures write the same line, and neither stops the run, since the pairing itself already
  // succeeded.
  if (!store.save(paired.endpoint.destination, grant->trust_token, expiry)) {
    diagnostic("trust_issue result=failed");
  }
}

Result<Paired> pair_by_code(const sender::Arguments& arguments, const UnixClock& now) {
  std::optional<Paired> paired;
  // Destinations are tried in their given order; the first grant wins and stops the loop.
  for (const auto& destination : arguments.destinations) {
    auto endpoint = endpoint_for(arguments, destination);
    auto grant = webrtc_source::pair(endpoint, arguments.pairing_code);
    if (grant) {
      paired = Paired{std::move(endpoint), std::move(*grant)};
      break;
    }
    // Any status but 403, or an error with no HTTP part, ends pairing at once without trying the
    // later destinations.
    if (!is_status(grant.error(), 403)) return std::unexpected(std::move(grant.error()));
    diagnostic("pairing result=refused status=403 code=redacted token=redacted");
  }
  // Also reached when there are no destinations at all.
  if (!paired) return fail("pairing refused by all discovered destinations");
  // A trust token is asked for only from the destination that accepted the code, and only when a
  // trust store was given.
  if (arguments.trust_store) keep_trust(trust_store::TrustStore(*arguments.trust_store), *paired, now);
  return std::move(*paired);
}

Result<Paired> pair_by_trust(const sender::Arguments& arguments, const UnixClock& now) {
  // The command line makes sure of both; without them there is nothing to pair with.
  if (!arguments.trust_store || arguments.destinations.empty()) return fail("trust refused");
  const trust_store::TrustStore store(*arguments.trust_store);
  const auto& destination = arguments.destinations.front();

  // Loading can fail (reported, then handled like having no token) or find nothing; either way the
  // code falls through to forgetting the destination.
  auto token = store.load(destination, now());
  if (!token) diagnostic("trust_store result=error");
  if (token && *token) {
    auto endpoint = endpoint_for(arguments, destination);
    auto grant = webrtc_source::pair_with_trust(endpoint, **token);
    if (grant) return Paired{std::move(endpoint), std::move(*grant)};
    // The token stays for a later attempt; the failure's text may not be shown.
    if (trust_store::classify_trust_failure(grant.error())) {
      return fail("trust temporarily unavailable");
    }
  }

  // Reached when loading failed, no token was stored, or pairing with the token failed in a way
  // not classed as temporary; each case forgets the destination's entry.
  if (!store.forget(destination)) diagnostic("trust_store result=error");
  diagnostic("pairing result=trust_refused token=redacted");
  return fail("trust refused");
}

}  // namespace

std::uint64_t system_unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

webrtc_source::SignalEndpoint endpoint_for(const sender::Arguments& arguments,
                                           const platform::SocketAddress& destination) {
  return webrtc_source::SignalEndpoint{destination, arguments.tls_ca, arguments.tls_server_name,
                                       arguments.tls_leaf_sha256};
}

Result<Paired> pair(const sender::Arguments& arguments, const UnixClock& now) {
  // An empty pairing code selects the trust path.
  auto paired = arguments.pairing_code.empty() ? pair_by_trust(arguments, now)
                                               : pair_by_code(arguments, now);
  if (paired) diagnostic("pairing result=accepted code=redacted token=redacted");
  return paired;
}

ReceiverLimits limits_of(const webrtc_source::PairingGrant& grant) {
  return ReceiverLimits{grant.max_width, grant.max_height, grant.max_fps};
}

Result<Prepared> pair_and_prepare(const sender::Arguments& arguments, const UnixClock& now,
                                  int input) {
  auto paired = pair(arguments, now);
  if (!paired) return std::unexpected(std::move(paired.error()));

  auto channel = control::make_command_channel();
  std::optional<control::CommandSender> kept_sender;
  // With the watcher holding the only sending side, the relay's commands can end once the watcher
  // lets it go; otherwise Prepared keeps the sender so the relay stays up for the whole run.
  if (arguments.stop_on_stdin_close) {
    control::spawn_stdin_watcher(input, std::move(channel.sender));
  } else {
    kept_sender.emplace(std::move(channel.sender));
  }

  const auto limits = limits_of(paired->grant);
  const auto encode = choose_encode_parameters(
      EncodeRequest{arguments.width, arguments.height, arguments.fps, arguments.bitrate}, limits);
  diagnostic(profile_line(paired->grant.h264_profiles));
  // The receiver-limits line is written only when choose_encode_parameters reports that the limits
  // were applied.
  if (encode.limits_applied) diagnostic(receiver_caps_line(limits, encode));

  return Prepared{std::move(*paired), encode, std::move(channel.receiver), std::move(kept_sender)};
}

sender::Seconds session_duration(sender::Seconds duration) {
  constexpr auto largest = std::numeric_limits<sender::Seconds::rep>::max();
  const auto extra = sender::Seconds{5};
  // Saturating add of 5 seconds: 30 becomes 35, while any count within 5 of the largest becomes
  // the largest itself, so the sum cannot overflow.
  return duration.count() > largest - extra.count() ? sender::Seconds{largest} : duration + extra;
}

}  // namespace pairing
