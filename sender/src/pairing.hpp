#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/net_address.hpp"
#include "sender/src/arguments.hpp"
#include "sender/src/control.hpp"
#include "sender/src/encode_parameters.hpp"
#include "src/error.hpp"
#include "src/webrtc_source/json_reply.hpp"
#include "src/webrtc_source/signaling.hpp"

namespace pairing {

// Whole seconds since 1970 for trust expiry; read only when a trust file is used.
using UnixClock = std::function<std::uint64_t()>;
// The system clock, 0 when it reads earlier than 1970.
std::uint64_t system_unix_now();

// The destination with the command line's certificate options, the same for every destination.
webrtc_source::SignalEndpoint endpoint_for(const sender::Arguments& arguments,
                                           const platform::SocketAddress& destination);

struct Paired {
  webrtc_source::SignalEndpoint endpoint;  // of the destination that granted the pairing
  webrtc_source::PairingGrant grant;
};

// Pairs by the code with each destination in turn (a 403 moves on, anything else fails at
// once), then keeps a trust token when there is a trust store. Or, without a code, pairs with
// the first destination by its stored token, forgetting a token the receiver refuses. Writes
// the outcome lines, the last being "pairing result=accepted ...". Codes and tokens never show.
Result<Paired> pair(const sender::Arguments& arguments, const UnixClock& now = system_unix_now);

ReceiverLimits limits_of(const webrtc_source::PairingGrant& grant);

// What the rest of the run starts from.
struct Prepared {
  Paired paired;
  EncodeParameters encode;
  // For the relay thread, which ends when every sending side is gone.
  control::CommandReceiver commands;
  // The sending side the caller keeps while it runs, when no stdin watcher holds one.
  std::optional<control::CommandSender> kept_sender;
};

// Pairs, sets up the control channel (with --stop-on-stdin-close, starts the stdin watcher on
// `input`), chooses the encode parameters and writes the profile and receiver-limits lines.
Result<Prepared> pair_and_prepare(const sender::Arguments& arguments,
                                  const UnixClock& now = system_unix_now, int input = 0);

// The WebRTC session runs this much longer than the helper is told to.
sender::Seconds session_duration(sender::Seconds duration);

}  // namespace pairing
