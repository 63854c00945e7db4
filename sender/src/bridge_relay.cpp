/*
 * Answers the browser's relay messages: handle reads the type and destination, then routes to
 * discovery, pairing by code or by stored trust token, offer, stop or trust status. Each route
 * turns a Signaling result into a JSON reply object with a "type" member. LiveSignaling forwards
 * each call to webrtc_source with an endpoint made of the destination and CA file, and forwards
 * browsing to mdns. Discovery browses for the service type during the signaling's discovery window
 * and folds the resolved services into rooms. Trust store failures are written to standard error
 * and reach the browser only when they decide the reply.
 */
#include "sender/src/bridge_relay.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "sender/src/bridge.hpp"
#include "src/webrtc_source/signaling.hpp"

namespace bridge {

namespace {

// Flushes after each line so diagnostics appear at once.
void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Unset limits become JSON null, so the reply always carries all three keys.
Json limit_or_null(const std::optional<std::uint32_t>& limit) {
  return limit ? Json(*limit) : Json(nullptr);
}

Json pair_by_code(Signaling& signaling, const trust_store::TrustStore& trust,
                  const platform::SocketAddress& destination, const std::string& code) {
  auto grant = signaling.pair(destination, code);
  // A failed pairing is answered through signaling_error, with the HTTP status when there is one.
  if (!grant) return signaling_error(grant.error());
  // Pairing has succeeded by now; failing to keep the trust token only costs a code next time.
  auto trusted = signaling.issue_trust(destination, grant->token);
  if (!trusted) {
    print_line("trust_issue result=failed");
  } else if (!trust.save(destination, trusted->trust_token,
                         trust_store::expiry_after(unix_now(), trusted->expires_in_seconds))) {
    print_line("trust_issue result=failed");
  }
  return paired_reply(*grant);
}

Json pair_by_trust(Signaling& signaling, const trust_store::TrustStore& trust,
                   const platform::SocketAddress& destination) {
  // The result is an error, an empty optional when no token is stored, or the token.
  auto token = trust.load(destination, unix_now());
  if (!token) {
    // A store error is treated like a missing token: the entry is forgotten and the reply is a
    // refusal.
    print_line("trust_store result=error");
    return refused_trust(trust, destination);
  }
  if (!*token) return refused_trust(trust, destination);
  auto grant = signaling.pair_with_trust(destination, **token);
  if (grant) return paired_reply(*grant);
  // A failure that classify_trust_failure does not flag forgets the stored token and answers 403;
  // a flagged one keeps the token and answers a temporary error.
  if (!trust_store::classify_trust_failure(grant.error())) return refused_trust(trust, destination);
  return error_reply("trust temporarily unavailable");
}

Json discover(Signaling& signaling) {
  // A browse that cannot start becomes an error reply with its message.
  auto events = signaling.browse(kServiceType);
  if (!events) return error_reply(events.error().message);
  const auto deadline = mdns::Clock::now() + signaling.discovery_window();
  auto rooms = collect_rooms(**events, kServiceType, deadline);
  // Resetting the events object ends browsing before the reply is built.
  events->reset();
  Json listed = Json::array();
  for (const auto& room : rooms) {
    listed.push_back({{"destination", room.destination.to_string()}, {"name", room.name}});
  }
  return {{"rooms", std::move(listed)}, {"type", "rooms"}};
}

webrtc_source::SignalEndpoint endpoint(const platform::SocketAddress& destination,
                                       const std::filesystem::path& ca_file) {
  // Every LiveSignaling call builds its endpoint here, leaving the last two members unset.
  return {destination, ca_file, std::nullopt, std::nullopt};
}

}  // namespace

Result<webrtc_source::PairingGrant> LiveSignaling::pair(
    const platform::SocketAddress& destination, std::string_view code) {
  return webrtc_source::pair(endpoint(destination, ca_file_), code);
}

Result<webrtc_source::TrustGrant> LiveSignaling::issue_trust(
    const platform::SocketAddress& destination, std::string_view pairing_token) {
  return webrtc_source::issue_trust(endpoint(destination, ca_file_), pairing_token);
}

Result<webrtc_source::PairingGrant> LiveSignaling::pair_with_trust(
    const platform::SocketAddress& destination, std::string_view trust_token) {
  return webrtc_source::pair_with_trust(endpoint(destination, ca_file_), trust_token);
}

Result<webrtc_source::AnswerResponse> LiveSignaling::post_offer(
    const platform::SocketAddress& destination, std::string_view sdp,
    std::string_view pairing_token) {
  return webrtc_source::post_offer(endpoint(destination, ca_file_), sdp, pairing_token);
}

Result<std::uint16_t> LiveSignaling::post_stop(const platform::SocketAddress& destination,
                                               std::string_view session_id) {
  return webrtc_source::post_stop(endpoint(destination, ca_file_), session_id);
}

Result<std::unique_ptr<mdns::ServiceEvents>> LiveSignaling::browse(
    std::string_view service_type) {
  return mdns::browse(service_type);
}

// A request that is not an object, or a member that is missing or not a string, gives the empty
// text, so callers treat empty as absent.
std::string text_member(const Json& request, std::string_view name) {
  if (!request.is_object()) return {};
  const auto member = request.find(name);
  if (member == request.end() || !member->is_string()) return {};
  return member->get<std::string>();
}

std::string room_name(std::string_view full_name, std::string_view service_type) {
  const std::string suffix = "." + std::string(service_type);
  while (full_name.ends_with(suffix)) full_name.remove_suffix(suffix.size());
  std::string name;
  constexpr std::string_view escaped_space = "\\032";
  // Only the "\032" escape is decoded, so "Living\032Room" becomes "Living Room"; any other
  // backslash sequence is copied as it stands.
  for (std::size_t at = 0; at < full_name.size();) {
    if (full_name.substr(at).starts_with(escaped_space)) {
      name += ' ';
      at += escaped_space.size();
    } else {
      name += full_name[at++];
    }
  }
  return name;
}

std::vector<Room> collect_rooms(mdns::ServiceEvents& events, std::string_view service_type,
                                mdns::Clock::time_point deadline) {
  std::vector<Room> rooms;
  // Stops at the deadline or as soon as next returns no service.
  while (mdns::Clock::now() < deadline) {
    auto service = events.next(deadline);
    if (!service) break;
    const std::string name = room_name(service->full_name, service_type);
    for (const auto& address : service->addresses) {
      // Non-IPv4 addresses are skipped, so a service that has only those yields no room.
      if (address.family != platform::IpAddress::Family::v4) continue;
      const platform::SocketAddress destination{address, service->port};
      // Duplicates are matched by destination alone; a service with two IPv4 addresses gives two
      // rooms with the same name.
      const bool known = std::any_of(rooms.begin(), rooms.end(), [&](const Room& room) {
        return room.destination == destination;
      });
      if (!known) rooms.push_back({name, destination});
    }
  }
  // A stable sort keeps discovery order among rooms that share a name.
  std::stable_sort(rooms.begin(), rooms.end(),
                   [](const Room& a, const Room& b) { return a.name < b.name; });
  return rooms;
}

Json paired_reply(const webrtc_source::PairingGrant& grant) {
  return {{"max_fps", limit_or_null(grant.max_fps)},
          {"max_height", limit_or_null(grant.max_height)},
          {"max_width", limit_or_null(grant.max_width)},
          {"token", grant.token},
          {"type", "paired"}};
}

Json refused_trust(const trust_store::TrustStore& trust,
                   const platform::SocketAddress& destination) {
  // A failed forget is only logged; the reply is still 403.
  if (!trust.forget(destination)) print_line("trust_store result=error");
  return {{"reason", "trust refused"}, {"status", 403}, {"type", "error"}};
}

Json signaling_error(const Error& error) {
  // HTTP failures carry the receiver's status and context; all other failures carry only their
  // message.
  if (error.http) {
    return {{"reason", error.http->context}, {"status", error.http->status}, {"type", "error"}};
  }
  return error_reply(error.message);
}

Json error_reply(std::string reason) {
  return {{"reason", std::move(reason)}, {"type", "error"}};
}

Json handle(const Json& request, Signaling& signaling, const trust_store::TrustStore& trust) {
  // A missing type is the empty text and falls into the unknown-type reply.
  const std::string type = text_member(request, "type");
  if (type != "pair" && type != "stop" && type != "offer" && type != "discover" &&
      type != "trust-status") {
    return error_reply("unknown message type");
  }
  // Discovery is the only type answered without a destination.
  if (type == "discover") return discover(signaling);

  // Every other type needs a destination that parses; the check runs before any network call.
  const auto destination = platform::SocketAddress::parse(text_member(request, "destination"));
  if (!destination) return error_reply("invalid destination");

  if (type == "pair") {
    const std::string code = text_member(request, "code");
    // A non-empty code always pairs by code, even when a trust token is stored.
    if (!code.empty()) return pair_by_code(signaling, trust, *destination, code);
    return pair_by_trust(signaling, trust, *destination);
  }
  if (type == "stop") {
    // A missing session id is sent as the empty text.
    auto status = signaling.post_stop(*destination, text_member(request, "session_id"));
    if (!status) return signaling_error(status.error());
    return {{"status", *status}, {"type", "stopped"}};
  }
  if (type == "offer") {
    auto answer = signaling.post_offer(*destination, text_member(request, "sdp"),
                                       text_member(request, "token"));
    if (!answer) return signaling_error(answer.error());
    return {{"sdp", answer->sdp},
            {"session_id", answer->session_id ? Json(*answer->session_id) : Json(nullptr)},
            {"type", "answer"}};
  }
  // "trust-status": the token itself never leaves the host.
  auto token = trust.load(*destination, unix_now());
  // A store error is logged, and the reply then says not trusted.
  if (!token) print_line("trust_store result=error");
  // True only when loading succeeded and found a token.
  return {{"trusted", token && token->has_value()}, {"type", "trust-status"}};
}

}  // namespace bridge
