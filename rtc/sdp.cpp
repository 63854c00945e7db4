/*
 * Writes the local SDP offer and parses the remote SDP answer. The offer contains one bundled
 * H.264 send-only video section or data-channel section per media entry, and each section repeats
 * the same ICE, fingerprint and candidate block. parse_answer reads line by line and keeps a
 * pointer to the latest m= section. Attributes attach to that section, or to the session when they
 * appear before any m= line. Answer::transport later prefers the first non-rejected section's
 * values over the session's. Failures come back as Result errors that quote a sanitised excerpt of
 * the offending line.
 */
#include "rtc/sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <type_traits>
#include <cstdio>

namespace rtc::sdp {
namespace {

std::string str(std::string_view text) { return std::string(text); }
std::string str(const std::string& text) { return text; }
std::string str(const char* text) { return text; }
// Every integral type, including char, uint8_t and bool, is printed as a decimal number, never as
// a character.
template <class T>
  requires std::is_integral_v<T>
std::string str(T value) { return std::to_string(value); }

// Concatenates texts and numbers (decimal).
template <class... Parts>
std::string cat(const Parts&... parts) {
  // The fold appends the parts left to right.
  std::string out;
  ((out += str(parts)), ...);
  return out;
}

// Zero-pads to `digits` places, so hex(10, 2, true) gives "0A" and hex(0x1f, 6, false) gives
// "00001f".
std::string hex(unsigned value, int digits, bool upper) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, upper ? "%0*X" : "%0*x", digits, value);
  return buffer;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Case-insensitive byte-wise comparison; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are trimmed; a stray '\r' is left in place.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits on runs of blanks.
std::vector<std::string_view> words(std::string_view text) {
  // For example, " a  b\t" gives {"a", "b"}, and empty or all-blank text gives an empty vector.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at == text.size()) break;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The whole text must be a number of T. "12x", "", "-1" for unsigned T and out-of-range values
// such as "70000" for uint16_t all give nullopt.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// RTP payload types are 7-bit, so anything above 127 is rejected.
std::optional<std::uint8_t> payload_type(std::string_view text) {
  auto value = number<unsigned>(text);
  if (!value || *value > 127) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// At most 80 characters are quoted, with control and non-ASCII bytes replaced by '?', so the error
// text stays printable and on one line.
std::unexpected<Error> malformed(std::string_view what, std::string_view line) {
  std::string shown(line.substr(0, 80));
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return fail(cat("SDP answer has a malformed ", what, " line: ", shown));
}

const char* type_name(CandidateType type) {
  switch (type) {
    case CandidateType::host: return "host";
    case CandidateType::srflx: return "srflx";
    case CandidateType::prflx: return "prflx";
    case CandidateType::relay: return "relay";
  }
  // Reached only for a value outside the four enumerators.
  return "host";
}

// For example, algorithm "sha-256" with bytes {0xAB, 0x01} gives "sha-256 AB:01".
std::string fingerprint_text(const Fingerprint& fingerprint) {
  std::string out = fingerprint.algorithm + " ";
  for (std::size_t i = 0; i < fingerprint.bytes.size(); ++i)
    out += (i ? ":" : "") + hex(fingerprint.bytes[i], 2, true);
  return out;
}

// Requires exactly two words. The algorithm is lowercased, and the hex must be two-digit pairs in
// either case, joined by single colons. "AB:0" fails on the odd digit, and "AB:" fails on the
// trailing colon.
std::optional<Fingerprint> parse_fingerprint(std::string_view value) {
  const auto parts = words(value);
  if (parts.size() != 2) return std::nullopt;
  Fingerprint fingerprint{lower(parts[0]), {}};
  std::string_view hex = parts[1];
  while (!hex.empty()) {
    if (hex.size() < 2) return std::nullopt;
    std::uint8_t byte = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + 2, byte, 16);
    if (ec != std::errc{} || end != hex.data() + 2) return std::nullopt;
    fingerprint.bytes.push_back(byte);
    hex.remove_prefix(2);
    if (!hex.empty()) {
      if (hex.front() != ':') return std::nullopt;
      hex.remove_prefix(1);
      if (hex.empty()) return std::nullopt;
    }
  }
  if (fingerprint.bytes.empty()) return std::nullopt;
  return fingerprint;
}

// Matching is case-sensitive after trimming blanks.
std::optional<Setup> parse_setup(std::string_view value) {
  value = trim(value);
  if (value == "actpass") return Setup::actpass;
  if (value == "active") return Setup::active;
  if (value == "passive") return Setup::passive;
  if (value == "holdconn") return Setup::holdconn;
  return std::nullopt;
}

// The offer always says actpass, and the same block is written into every media section.
void write_transport(std::string& out, const Offer& offer) {
  out += "a=ice-ufrag:" + offer.ice_ufrag + "\r\n";
  out += "a=ice-pwd:" + offer.ice_pwd + "\r\n";
  out += "a=fingerprint:" + fingerprint_text(offer.fingerprint) + "\r\n";
  out += "a=setup:actpass\r\n";
  for (const Candidate& candidate : offer.candidates)
    out += "a=" + candidate_to_string(candidate) + "\r\n";
  if (!offer.candidates.empty()) out += "a=end-of-candidates\r\n";
}

std::string connection_line(const Offer& offer) {
  if (offer.candidates.empty()) return "c=IN IP4 0.0.0.0\r\n";
  const auto& ip = offer.candidates.front().address.ip;
  return cat("c=IN ", ip.family == platform::IpAddress::Family::v4 ? "IP4 " : "IP6 ",
             ip.to_string(), "\r\n");
}

// Port 9 is written when there are no candidates.
std::uint16_t media_port(const Offer& offer) {
  return offer.candidates.empty() ? 9 : offer.candidates.front().address.port;
}

}  // namespace

// ---- Candidates ----

Result<std::optional<Candidate>> parse_candidate(std::string_view text) {
  // The untrimmed input is kept for error messages. Both "a=candidate:" and "candidate:" prefixes
  // are optional. Eight words are required: foundation, component, transport, priority, address,
  // port, "typ" and type. Any extension words after them must come in name/value pairs, so the
  // count must be even.
  const std::string_view line = text;
  text = trim(text);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  const auto parts = words(text);
  if (parts.size() < 8 || parts[6] != "typ" || parts.size() % 2 != 0)
    return malformed("candidate", line);
  Candidate candidate;
  candidate.foundation = std::string(parts[0]);
  const auto component = number<std::uint32_t>(parts[1]);
  const auto priority = number<std::uint32_t>(parts[3]);
  const auto port = number<std::uint16_t>(parts[5]);
  if (!component || !priority || !port || candidate.foundation.size() > 32)
    return malformed("candidate", line);
  candidate.component = *component;
  candidate.priority = *priority;
  candidate.transport = lower(parts[2]);
  // Type names are case-sensitive, and an unknown type is an error even for a candidate that would
  // be skipped below.
  if (parts[7] == "host") candidate.type = CandidateType::host;
  else if (parts[7] == "srflx") candidate.type = CandidateType::srflx;
  else if (parts[7] == "prflx") candidate.type = CandidateType::prflx;
  else if (parts[7] == "relay") candidate.type = CandidateType::relay;
  else return malformed("candidate", line);
  // Non-UDP candidates and non-IP addresses return success with no candidate, so the caller skips
  // them instead of failing.
  if (candidate.transport != "udp") return std::optional<Candidate>{};
  const auto ip = platform::IpAddress::parse(parts[4]);
  if (!ip) return std::optional<Candidate>{};  // a host name, e.g. an mDNS ".local" name
  candidate.address = platform::SocketAddress{*ip, *port};
  return std::optional<Candidate>{std::move(candidate)};
}

// Produces the eight-word form without an "a=" prefix or extensions, which parse_candidate reads
// back.
std::string candidate_to_string(const Candidate& candidate) {
  return cat("candidate:", candidate.foundation, " ", candidate.component, " ",
             candidate.transport, " ", candidate.priority, " ", candidate.address.ip.to_string(),
             " ", candidate.address.port, " typ ", type_name(candidate.type));
}

// ---- Offer ----

std::string write_offer(const Offer& offer) {
  // The session is followed by one BUNDLE group naming every mid in order; with no media, the
  // group line has no mids. Each video section offers its payload type plus an RTX type bound to
  // it by apt. The profile-level-id is cut to 24 bits and written as six lowercase hex digits. The
  // FID group pairs the media SSRC with the RTX SSRC, and both SSRCs get cname and msid lines.
  std::string out;
  out += "v=0\r\n";
  out += cat("o=- ", offer.session_id, " ", offer.session_version, " IN IP4 0.0.0.0\r\n");
  out += "s=-\r\nt=0 0\r\n";
  std::string bundle = "a=group:BUNDLE";
  for (const auto& media : offer.media)
    bundle += " " + std::visit([](const auto& m) { return m.mid; }, media);
  out += bundle + "\r\n";
  for (const auto& media : offer.media) {
    if (const auto* video = std::get_if<OfferVideo>(&media)) {
      const unsigned pt = video->payload_type;
      const unsigned rtx = video->rtx_payload_type;
      const std::string msid = video->stream_id + " " + video->track_id;
      out += cat("m=video ", media_port(offer), " UDP/TLS/RTP/SAVPF ", pt, " ", rtx, "\r\n");
      out += connection_line(offer);
      out += "a=mid:" + video->mid + "\r\n";
      out += "a=sendonly\r\n";
      out += "a=msid:" + msid + "\r\n";
      out += "a=rtcp-mux\r\na=rtcp-rsize\r\n";
      out += cat("a=rtpmap:", pt, " H264/90000\r\n");
      out += cat("a=fmtp:", pt, " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=",
                 hex(video->profile_level_id & 0xffffff, 6, false), "\r\n");
      out += cat("a=rtcp-fb:", pt, " nack\r\na=rtcp-fb:", pt, " nack pli\r\na=rtcp-fb:", pt,
                 " ccm fir\r\n");
      out += cat("a=rtpmap:", rtx, " rtx/90000\r\na=fmtp:", rtx, " apt=", pt, "\r\n");
      out += cat("a=extmap:", unsigned{video->abs_capture_time_id},
                 " http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time\r\n");
      out += cat("a=ssrc-group:FID ", video->ssrc, " ", video->rtx_ssrc, "\r\n");
      for (const std::uint32_t ssrc : {video->ssrc, video->rtx_ssrc}) {
        out += cat("a=ssrc:", ssrc, " cname:", video->cname, "\r\n");
        out += cat("a=ssrc:", ssrc, " msid:", msid, "\r\n");
      }
    } else {
      const auto& application = std::get<OfferApplication>(media);
      out += cat("m=application ", media_port(offer), " UDP/DTLS/SCTP webrtc-datachannel\r\n");
      out += connection_line(offer);
      out += "a=mid:" + application.mid + "\r\n";
      out += cat("a=sctp-port:", application.sctp_port, "\r\n");
      out += cat("a=max-message-size:", application.max_message_size, "\r\n");
    }
    write_transport(out, offer);
  }
  return out;
}

// ---- Answer ----

std::optional<std::string> PayloadFormat::fmtp_value(std::string_view key) const {
  // Items are split on ';' and trimmed. Items without '=' are skipped, keys compare
  // case-insensitively, and the first match wins. For example, fmtp "apt=96; x=1" with key "APT"
  // gives "96".
  std::string_view rest = fmtp;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view item = trim(rest.substr(0, semicolon));
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    const std::size_t equals = item.find('=');
    if (equals != std::string_view::npos && iequals(trim(item.substr(0, equals)), key))
      return std::string(trim(item.substr(equals + 1)));
  }
  return std::nullopt;
}

// Compared case-insensitively, so "h264" matches "H264".
bool PayloadFormat::is_codec(std::string_view name) const { return iequals(codec, name); }

// Returns the first format with that payload type; the pointer is valid only while formats is
// unchanged.
const PayloadFormat* MediaSection::format(std::uint8_t payload_type) const {
  for (const auto& format : formats)
    if (format.payload_type == payload_type) return &format;
  return nullptr;
}

// The URI must match exactly; the first entry wins.
std::optional<std::uint8_t> MediaSection::extmap_id(std::string_view uri) const {
  for (const auto& extmap : extmaps)
    if (extmap.uri == uri) return extmap.id;
  return std::nullopt;
}

const MediaSection* Answer::find_mid(std::string_view mid) const {
  for (const auto& media : media)
    if (media.mid == mid) return &media;
  return nullptr;
}

// The first non-rejected section supplies credentials, fingerprint and setup wherever it has them,
// with session-level values as the fallback. Candidates are gathered from every non-rejected
// section in the BUNDLE group, or from that first section alone when there is no group, keeping
// the first copy of each duplicate. If every section is rejected, only session values remain and
// no candidates are gathered.
Answer::Transport Answer::transport() const {
  Transport transport;
  const MediaSection* first = nullptr;
  for (const auto& section : media)
    if (!section.rejected()) {
      first = &section;
      break;
    }
  transport.ice_ufrag = first && first->ice_ufrag ? *first->ice_ufrag : ice_ufrag.value_or("");
  transport.ice_pwd = first && first->ice_pwd ? *first->ice_pwd : ice_pwd.value_or("");
  transport.fingerprint =
      first && first->fingerprint ? *first->fingerprint : fingerprint.value_or(Fingerprint{});
  transport.setup = first && first->setup ? first->setup : setup;
  for (const auto& section : media) {
    const bool in_group = bundle.empty()
                              ? &section == first
                              : std::find(bundle.begin(), bundle.end(), section.mid) != bundle.end();
    if (!in_group || section.rejected()) continue;
    for (const auto& candidate : section.candidates)
      if (std::find(transport.candidates.begin(), transport.candidates.end(), candidate) ==
          transport.candidates.end())
        transport.candidates.push_back(candidate);
  }
  return transport;
}

// Lines may end in "\n" or "\r\n", and blank lines are skipped. Every other line must be a
// lowercase letter followed by '=', the first being exactly "v=0". Line kinds other than 'm' and
// 'a' are ignored.
Result<Answer> parse_answer(std::string_view text) {
  Answer answer;
  MediaSection* section = nullptr;
  bool first_line = true;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
      return malformed("SDP", line);
    if (first_line) {
      if (line != "v=0") return fail("SDP answer does not begin with v=0");
      first_line = false;
      continue;
    }
    const char kind = line[0];
    const std::string_view value = line.substr(2);

    if (kind == 'm') {
      const auto parts = words(value);
      if (parts.size() < 3) return malformed("m=", line);
      MediaSection media;
      media.kind = std::string(parts[0]);
      // A port written as "port/count" keeps only the port.
      const auto port = number<std::uint16_t>(parts[1].substr(0, parts[1].find('/')));
      if (!port) return malformed("m=", line);
      media.port = *port;
      media.protocol = std::string(parts[2]);
      // Only RTP protocols list payload types; for other protocols, such as the data channel, the
      // format words are ignored.
      if (media.protocol.find("RTP") != std::string::npos) {
        for (std::size_t i = 3; i < parts.size(); ++i) {
          const auto pt = payload_type(parts[i]);
          if (!pt) return malformed("m=", line);
          media.formats.push_back(PayloadFormat{*pt});
        }
      }
      answer.media.push_back(std::move(media));
      // Re-pointed after every push_back, since push_back may move the vector's elements.
      section = &answer.media.back();
      continue;
    }
    if (kind != 'a') continue;

    const std::size_t colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    const std::string_view argument =
        colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);

    if (name == "ice-ufrag" || name == "ice-pwd") {
      const std::string credential(trim(argument));
      if (credential.empty()) return malformed(name, line);
      // Before any m= line the credential is session-level; after one, it belongs to the latest
      // section.
      auto& target = name == "ice-ufrag" ? (section ? section->ice_ufrag : answer.ice_ufrag)
                                         : (section ? section->ice_pwd : answer.ice_pwd);
      target = credential;
    } else if (name == "ice-lite") {
      answer.ice_lite = true;
    } else if (name == "fingerprint") {
      auto fingerprint = parse_fingerprint(argument);
      if (!fingerprint) return malformed("fingerprint", line);
      // The first one counts; extra ones name other algorithms for the same certificate.
      auto& target = section ? section->fingerprint : answer.fingerprint;
      if (!target) target = std::move(*fingerprint);
    } else if (name == "setup") {
      const auto setup = parse_setup(argument);
      if (!setup) return malformed("setup", line);
      (section ? section->setup : answer.setup) = setup;
    } else if (name == "group") {
      const auto parts = words(argument);
      if (parts.empty()) return malformed("group", line);
      // Only the first BUNDLE group is kept; other group semantics are ignored.
      if (parts[0] == "BUNDLE" && answer.bundle.empty())
        for (std::size_t i = 1; i < parts.size(); ++i) answer.bundle.emplace_back(parts[i]);
    } else if (name == "candidate") {
      // Errors in a candidate fail the whole answer, while skipped candidates and candidates at
      // session level are dropped.
      auto candidate = parse_candidate(value);
      if (!candidate) return std::unexpected(candidate.error());
      if (*candidate && section) section->candidates.push_back(std::move(**candidate));
    } else if (!section) {
      continue;  // other session-level attributes do not concern us
    } else if (name == "mid") {
      section->mid = std::string(trim(argument));
      if (section->mid.empty()) return malformed("mid", line);
    } else if (name == "sendrecv") {
      section->direction = Direction::sendrecv;
    } else if (name == "sendonly") {
      section->direction = Direction::sendonly;
    } else if (name == "recvonly") {
      section->direction = Direction::recvonly;
    } else if (name == "inactive") {
      section->direction = Direction::inactive;
    } else if (name == "rtcp-mux") {
      section->rtcp_mux = true;
    } else if (name == "rtcp-rsize") {
      section->rtcp_rsize = true;
    } else if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb") {
      const std::size_t space = argument.find_first_of(" \t");
      if (space == std::string_view::npos) return malformed(name, line);
      const std::string_view format = argument.substr(0, space);
      const std::string_view rest = trim(argument.substr(space + 1));
      std::optional<std::uint8_t> pt;
      // A "*" in rtcp-fb leaves pt empty, which applies the feedback to every format of the
      // section.
      if (!(name == "rtcp-fb" && format == "*")) {
        pt = payload_type(format);
        if (!pt) return malformed(name, line);
      }
      // For example, "H264/90000" gives codec H264 at 90000 Hz, and "opus/48000/2" gives 48000 Hz
      // with the channel count ignored. A payload type not listed on the m= line changes nothing.
      if (name == "rtpmap") {
        // <encoding name>/<clock rate>[/<channels>]
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos || slash == 0) return malformed(name, line);
        const std::string_view rate_text = rest.substr(slash + 1);
        const auto rate = number<std::uint32_t>(rate_text.substr(0, rate_text.find('/')));
        if (!rate) return malformed(name, line);
        for (auto& f : section->formats)
          if (f.payload_type == *pt) {
            f.codec = std::string(rest.substr(0, slash));
            f.clock_rate = *rate;
          }
      } else if (name == "fmtp") {
        for (auto& f : section->formats)
          if (f.payload_type == *pt) {
            // A later fmtp replaces an earlier one, and apt is re-read from it; an apt value that
            // is not a valid payload type fails the answer.
            f.fmtp = std::string(rest);
            f.rtx_apt.reset();
            if (const auto apt = f.fmtp_value("apt")) {
              const auto value = payload_type(*apt);
              if (!value) return malformed(name, line);
              f.rtx_apt = value;
            }
          }
      } else {
        if (rest.empty()) return malformed(name, line);
        std::string feedback;
        // Blanks are normalised, so "nack   pli" is stored as "nack pli".
        for (const auto word : words(rest)) feedback += (feedback.empty() ? "" : " ") + std::string(word);
        for (auto& f : section->formats)
          if (!pt || f.payload_type == *pt) f.rtcp_fb.push_back(feedback);
      }
    } else if (name == "extmap") {
      const auto parts = words(argument);
      if (parts.size() < 2) return malformed("extmap", line);
      // The id may carry a "/direction" suffix and must be 1 to 255; only the URI word is kept,
      // and any extension attributes after it are ignored.
      const auto id = number<unsigned>(parts[0].substr(0, parts[0].find('/')));
      if (!id || *id < 1 || *id > 255) return malformed("extmap", line);
      section->extmaps.push_back(Extmap{static_cast<std::uint8_t>(*id), std::string(parts[1])});
    } else if (name == "sctp-port") {
      const auto port = number<std::uint16_t>(trim(argument));
      if (!port) return malformed("sctp-port", line);
      section->sctp_port = port;
    } else if (name == "max-message-size") {
      const auto size = number<std::uint32_t>(trim(argument));
      if (!size) return malformed("max-message-size", line);
      section->max_message_size = size;
    }
  }
  // first_line is still set only when the text held no non-blank line.
  if (first_line) return fail("SDP answer is empty");
  if (answer.media.empty()) return fail("SDP answer has no media section");
  // Each non-rejected section must have a ufrag, a password and a fingerprint, taken from the
  // section itself or from the session.
  for (const auto& media : answer.media) {
    if (media.rejected()) continue;
    if (!(media.ice_ufrag || answer.ice_ufrag) || !(media.ice_pwd || answer.ice_pwd))
      return fail("SDP answer lacks ICE credentials");
    if (!(media.fingerprint || answer.fingerprint)) return fail("SDP answer lacks a fingerprint");
  }
  return answer;
}

}  // namespace rtc::sdp
