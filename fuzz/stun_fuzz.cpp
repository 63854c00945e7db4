// STUN parsing and checking of arbitrary bytes, and the ICE agent's handling of them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/ice.hpp"
#include "rtc/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto message = rtc::stun::parse(bytes);
  // Only bytes that parse as STUN reach the checks and the agent; each accessor below is called
  // whatever the message holds.
  if (!message) return 0;
  (void)rtc::stun::check_integrity(bytes, *message, "password");
  (void)rtc::stun::check_fingerprint(bytes, *message);
  (void)message->xor_mapped_address();
  (void)message->username();
  (void)message->priority();
  (void)message->ice_controlling();
  (void)message->error_code();

  // Built once and kept for the whole run, with credentials and one candidate on each side, so
  // state left by earlier inputs shapes how later ones are handled.
  static rtc::ice::Agent agent = [] {
    rtc::ice::Agent a({"ufrg", "password"}, {});
    a.set_local_candidate(*platform::SocketAddress::parse("127.0.0.1:1000"),
                          rtc::ice::host_priority());
    a.set_remote_credentials({"peer", "peer-password"});
    a.add_remote_candidate(*platform::SocketAddress::parse("127.0.0.1:2000"), 1);
    return a;
  }();
  static rtc::ice::Instant now{};
  // Ten milliseconds per input, so the agent's timers can expire over a run.
  now += std::chrono::milliseconds(10);
  agent.handle_stun(now, *platform::SocketAddress::parse("127.0.0.1:2000"), bytes, *message);
  agent.handle_timeout(now);
  // Both queues are drained so nothing piles up across inputs.
  while (agent.poll_transmit()) {
  }
  while (agent.poll_event()) {
  }
  return 0;
}
