// Test driver for the SDP module: "offer" prints an offer for a fixed candidate given as
// "ip:port"; "parse" reads an answer on standard input and prints what was understood as JSON.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "rtc/sdp.hpp"

namespace {

// Maps each Direction to the attribute word printed under "direction"; the empty string after the
// switch is returned only for a value that matches none of the listed enumerators.
const char* direction_name(rtc::sdp::Direction direction) {
  switch (direction) {
    case rtc::sdp::Direction::sendrecv: return "sendrecv";
    case rtc::sdp::Direction::sendonly: return "sendonly";
    case rtc::sdp::Direction::recvonly: return "recvonly";
    case rtc::sdp::Direction::inactive: return "inactive";
  }
  return "";
}

// An answer without a setup attribute gives an empty string, so the JSON "setup" field is always a
// string and never null.
const char* setup_name(std::optional<rtc::sdp::Setup> setup) {
  if (!setup) return "";
  switch (*setup) {
    case rtc::sdp::Setup::actpass: return "actpass";
    case rtc::sdp::Setup::active: return "active";
    case rtc::sdp::Setup::passive: return "passive";
    case rtc::sdp::Setup::holdconn: return "holdconn";
  }
  return "";
}

// Builds an offer whose session id, ICE credentials, fingerprint and media are all fixed, so only
// the candidate address differs between runs; an address that does not parse prints "bad address"
// and returns 2, the same code main uses for bad usage.
int offer(const std::string& address_text) {
  const auto address = platform::SocketAddress::parse(address_text);
  if (!address) {
    std::cerr << "bad address\n";
    return 2;
  }
  rtc::sdp::Offer offer;
  offer.session_id = 4611686018427387904ull;
  offer.ice_ufrag = "Xq3f";
  offer.ice_pwd = "f9c0b8a7e6d5c4b3a2918273";
  offer.fingerprint.algorithm = "sha-256";
  // The 32 fingerprint bytes are 0, 7, 14, ... up to 31 * 7 = 217, so every value fits in a byte
  // without wrapping.
  for (int i = 0; i < 32; ++i) offer.fingerprint.bytes.push_back(static_cast<std::uint8_t>(i * 7));
  // The offer carries exactly one candidate: a UDP host candidate for component 1 at the parsed
  // address.
  offer.candidates.push_back({"1", 1, "udp", 2130706431, *address, rtc::sdp::CandidateType::host});
  rtc::sdp::OfferVideo video;
  video.stream_id = "myvornel";
  video.track_id = "screen";
  video.ssrc = 1111111111;
  video.rtx_ssrc = 2222222222;
  video.cname = "myvornel-cname";
  // Video is appended before the application section, so offer.media holds them in that order when
  // write_offer runs.
  offer.media.emplace_back(video);
  offer.media.emplace_back(rtc::sdp::OfferApplication{});
  std::cout << rtc::sdp::write_offer(offer);
  return 0;
}

// Reads all of standard input into one string before parsing; a parse failure prints the parser's
// message and returns 1, and a success prints a single line of JSON.
int parse() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
  const auto answer = rtc::sdp::parse_answer(text);
  if (!answer) {
    std::cerr << answer.error().message << "\n";
    return 1;
  }
  const auto transport = answer->transport();
  nlohmann::json out;
  out["ice_ufrag"] = transport.ice_ufrag;
  out["ice_pwd"] = transport.ice_pwd;
  out["fingerprint_algorithm"] = transport.fingerprint.algorithm;
  // Only the number of fingerprint bytes is reported, not their values.
  out["fingerprint_bytes"] = transport.fingerprint.bytes.size();
  out["setup"] = setup_name(transport.setup);
  out["bundle"] = answer->bundle;
  out["candidates"] = nlohmann::json::array();
  for (const auto& candidate : transport.candidates)
    out["candidates"].push_back(candidate.address.to_string());
  out["media"] = nlohmann::json::array();
  for (const auto& media : answer->media) {
    nlohmann::json m;
    m["kind"] = media.kind;
    m["port"] = media.port;
    m["mid"] = media.mid;
    m["direction"] = direction_name(media.direction);
    m["formats"] = nlohmann::json::array();
    for (const auto& format : media.formats) {
      nlohmann::json f;
      f["pt"] = format.payload_type;
      f["codec"] = format.codec;
      f["clock_rate"] = format.clock_rate;
      f["fmtp"] = format.fmtp;
      // "apt" is written only for formats that have an RTX association; "sctp_port" and
      // "max_message_size" below are likewise left out when absent.
      if (format.rtx_apt) f["apt"] = *format.rtx_apt;
      f["rtcp_fb"] = format.rtcp_fb;
      m["formats"].push_back(f);
    }
    m["extmaps"] = nlohmann::json::object();
    // Extension ids are keyed by URI, so if two extmaps share a URI the later id replaces the
    // earlier one.
    for (const auto& extmap : media.extmaps) m["extmaps"][extmap.uri] = extmap.id;
    if (media.sctp_port) m["sctp_port"] = *media.sctp_port;
    if (media.max_message_size) m["max_message_size"] = *media.max_message_size;
    out["media"].push_back(m);
  }
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

// Argument counts must match exactly: "offer" takes one address and "parse" takes nothing more;
// anything else prints usage and returns 2.
int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "offer" && argc == 3) return offer(argv[2]);
  if (command == "parse" && argc == 2) return parse();
  std::cerr << "usage: rtc_sdp_tool offer IP:PORT | parse < answer\n";
  return 2;
}
