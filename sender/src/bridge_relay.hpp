#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mdns/service_browser.hpp"
#include "platform/net_address.hpp"
#include "sender/src/bridge_message.hpp"
#include "sender/src/trust_store.hpp"
#include "src/error.hpp"
#include "src/webrtc_source/json_reply.hpp"

// The browser messages that need no native process: discovery, pairing, trust, offer, stop.
namespace bridge {

inline constexpr std::string_view kServiceType = "_tolvex-cast._tcp.local.";

// The bridge's way to receivers: every call is TLS checked against the bundled CA file.
class Signaling {
 public:
  virtual ~Signaling() = default;
  virtual Result<webrtc_source::PairingGrant> pair(const platform::SocketAddress& destination,
                                                   std::string_view code) = 0;
  virtual Result<webrtc_source::TrustGrant> issue_trust(
      const platform::SocketAddress& destination, std::string_view pairing_token) = 0;
  virtual Result<webrtc_source::PairingGrant> pair_with_trust(
      const platform::SocketAddress& destination, std::string_view trust_token) = 0;
  virtual Result<webrtc_source::AnswerResponse> post_offer(
      const platform::SocketAddress& destination, std::string_view sdp,
      std::string_view pairing_token) = 0;
  virtual Result<std::uint16_t> post_stop(const platform::SocketAddress& destination,
                                          std::string_view session_id) = 0;
  // Starts browsing the local link for `service_type`.
  virtual Result<std::unique_ptr<mdns::ServiceEvents>> browse(std::string_view service_type) = 0;
  virtual std::chrono::milliseconds discovery_window() const = 0;
};

class LiveSignaling final : public Signaling {
 public:
  LiveSignaling(std::filesystem::path ca_file, std::chrono::milliseconds window)
      : ca_file_(std::move(ca_file)), window_(window) {}

  Result<webrtc_source::PairingGrant> pair(const platform::SocketAddress& destination,
                                           std::string_view code) override;
  Result<webrtc_source::TrustGrant> issue_trust(const platform::SocketAddress& destination,
                                                std::string_view pairing_token) override;
  Result<webrtc_source::PairingGrant> pair_with_trust(const platform::SocketAddress& destination,
                                                      std::string_view trust_token) override;
  Result<webrtc_source::AnswerResponse> post_offer(const platform::SocketAddress& destination,
                                                   std::string_view sdp,
                                                   std::string_view pairing_token) override;
  Result<std::uint16_t> post_stop(const platform::SocketAddress& destination,
                                  std::string_view session_id) override;
  Result<std::unique_ptr<mdns::ServiceEvents>> browse(std::string_view service_type) override;
  std::chrono::milliseconds discovery_window() const override { return window_; }

 private:
  std::filesystem::path ca_file_;
  std::chrono::milliseconds window_;
};

// A discovered receiver.
struct Room {
  std::string name;
  platform::SocketAddress destination;
  bool operator==(const Room&) const = default;
};

// The request member as text; anything but a string is the empty text.
std::string text_member(const Json& request, std::string_view name);

// The instance name: the service type cut off the end (as often as it is there) and the
// escaped space "\032" turned into a space.
std::string room_name(std::string_view full_name, std::string_view service_type);

// Collects resolved services until `deadline`: IPv4 only, the first name seen for an address
// wins; sorted stably by name bytes.
std::vector<Room> collect_rooms(mdns::ServiceEvents& events, std::string_view service_type,
                                mdns::Clock::time_point deadline);

Json paired_reply(const webrtc_source::PairingGrant& grant);
Json refused_trust(const trust_store::TrustStore& trust,
                   const platform::SocketAddress& destination);
Json signaling_error(const Error& error);
Json error_reply(std::string reason);

// Answers "pair", "stop", "offer", "discover", "trust-status" and every unknown type.
Json handle(const Json& request, Signaling& signaling, const trust_store::TrustStore& trust);

}  // namespace bridge
