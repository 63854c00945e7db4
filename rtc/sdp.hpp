#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/net_address.hpp"
#include "src/error.hpp"

namespace rtc::sdp {

struct Fingerprint {
  std::string algorithm;  // lower case, e.g. "sha-256"
  std::vector<std::uint8_t> bytes;

  bool operator==(const Fingerprint&) const = default;
};

enum class Setup { actpass, active, passive, holdconn };
enum class Direction { sendrecv, sendonly, recvonly, inactive };
enum class CandidateType { host, srflx, prflx, relay };

struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::string transport = "udp";  // lower case
  std::uint32_t priority = 0;
  platform::SocketAddress address;
  CandidateType type = CandidateType::host;

  bool operator==(const Candidate&) const = default;
};

// Parses one candidate attribute, given as "a=candidate:...", "candidate:..." or just the
// value after "candidate:". Extra name/value pairs after the type (raddr, generation, ...) are
// allowed. Returns none for a candidate we cannot use but that is well formed (a TCP
// candidate, an address that is a host name such as an mDNS ".local" name).
Result<std::optional<Candidate>> parse_candidate(std::string_view text);
// The attribute value, "candidate:<foundation> <component> udp <priority> <ip> <port> typ <type>".
std::string candidate_to_string(const Candidate& candidate);

// ---- Offer ----

struct OfferVideo {
  std::string mid = "0";
  std::string stream_id;  // a=msid:<stream_id> <track_id>
  std::string track_id;
  std::uint32_t profile_level_id = 0x42e01f;  // written as six hex digits
  std::uint8_t payload_type = 108;
  std::uint8_t rtx_payload_type = 109;
  std::uint8_t abs_capture_time_id = 5;
  std::uint32_t ssrc = 0;
  std::uint32_t rtx_ssrc = 0;
  std::string cname;
};

struct OfferApplication {
  std::string mid = "1";
  std::uint16_t sctp_port = 5000;
  std::uint32_t max_message_size = 262144;
};

struct Offer {
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 1;
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint;  // written in upper-case hex pairs
  std::vector<Candidate> candidates;  // written in every m-section; the first sets c= and port
  // m-sections in order; all of them in the one BUNDLE group, with a=setup:actpass.
  std::vector<std::variant<OfferVideo, OfferApplication>> media;
};

// SDP text with CRLF line ends.
std::string write_offer(const Offer& offer);

// ---- Answer ----

struct PayloadFormat {
  std::uint8_t payload_type = 0;
  std::string codec;  // as written in a=rtpmap, e.g. "H264", "rtx", "VP8"; empty without rtpmap
  std::uint32_t clock_rate = 0;
  std::string fmtp;  // the a=fmtp value as written, empty when absent
  std::optional<std::uint8_t> rtx_apt;  // the apt= of an rtx format
  std::vector<std::string> rtcp_fb;  // e.g. "nack", "nack pli", "ccm fir", "goog-remb"

  // The value of `key` in fmtp ("key=value;key=value"), none when absent.
  std::optional<std::string> fmtp_value(std::string_view key) const;
  bool is_codec(std::string_view name) const;  // case-insensitive comparison with codec
};

struct Extmap {
  std::uint8_t id = 0;
  std::string uri;
};

struct MediaSection {
  std::string kind;  // "video", "audio", "application", ...
  std::uint16_t port = 0;  // 0: rejected
  std::string protocol;  // e.g. "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  std::string mid;
  Direction direction = Direction::sendrecv;
  std::vector<PayloadFormat> formats;  // in m-line order (empty for application)
  std::vector<Extmap> extmaps;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint32_t> max_message_size;
  // Transport attributes as written in this section (see Answer for the resolved ones).
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
  std::vector<Candidate> candidates;

  bool rejected() const { return port == 0; }
  const PayloadFormat* format(std::uint8_t payload_type) const;
  std::optional<std::uint8_t> extmap_id(std::string_view uri) const;
};

struct Answer {
  // Session-level transport attributes.
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
  bool ice_lite = false;
  std::vector<std::string> bundle;  // mids of the BUNDLE group, empty without one
  std::vector<MediaSection> media;

  // The ICE and DTLS parameters of the transport: those of the first m-section that is not
  // rejected, each falling back to the session level; candidates of every m-section in the
  // BUNDLE group (or of that first section without a group) with duplicates removed.
  struct Transport {
    std::string ice_ufrag;
    std::string ice_pwd;
    Fingerprint fingerprint;
    std::optional<Setup> setup;
    std::vector<Candidate> candidates;
  };
  Transport transport() const;
  const MediaSection* find_mid(std::string_view mid) const;
};

// Parses answer SDP (CRLF or LF line ends). Refuses text that is not SDP, malformed lines
// that we rely on (m=, rtpmap, fmtp, candidate, fingerprint, extmap, setup, group, sctp-port,
// max-message-size), and an answer whose transport lacks ICE credentials or a fingerprint.
// Unknown lines and attributes are ignored.
Result<Answer> parse_answer(std::string_view text);

}  // namespace rtc::sdp
