/*
 * Runs one WebRTC send-only peer: a single EngineState holds ICE, DTLS, SRTP, SCTP, the video
 * streams and a pacer, and Rtc, SdpApi and Writer all work on it. Each public call takes the
 * caller's instant, moves the engine's clock forward and ends by collecting what the parts
 * produced into a queue of outputs. The order of use is: add a local candidate, build an offer
 * with SdpApi::apply, accept the answer, then feed datagrams and timeouts while draining
 * poll_output. poll_output gives queued transmits and events first, then paced media, then the
 * instant to call again. Writers turn access units into SRTP packets for the pacer and keep them
 * for retransmission, while RTCP from the peer updates each stream's stats and asks for keyframes.
 */
#include "rtc/rtc.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>

#include "rtc/dtls.hpp"
#include "rtc/h264_packetizer.hpp"
#include "rtc/ice.hpp"
#include "rtc/ntp.hpp"
#include "rtc/pacer.hpp"
#include "rtc/random.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/sctp.hpp"
#include "rtc/sdp.hpp"
#include "rtc/srtp_session.hpp"
#include "rtc/stun.hpp"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// Sizes are compared first; each char goes through tolower as unsigned char so bytes above 127
// never reach it as negative values.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A view of the same memory as std::byte, with no copy: it lives only as long as `s` does.
std::span<const std::byte> as_bytes(std::span<const std::uint8_t> s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

// "h264", "H264" and any other casing all count.
bool PayloadParams::is_h264() const { return equals_ignoring_case(codec, "H264"); }

struct SdpAnswer::Parsed {
  sdp::Answer answer;
};
// Defaulted here, where Parsed is complete, since the unique_ptr holding it needs a complete type
// to be destroyed.
SdpAnswer::~SdpAnswer() = default;
SdpAnswer::SdpAnswer(SdpAnswer&&) noexcept = default;
SdpAnswer& SdpAnswer::operator=(SdpAnswer&&) noexcept = default;

// Parse errors pass through unchanged; on success the parsed answer is moved into a fresh Parsed.
Result<SdpAnswer> SdpAnswer::from_sdp_string(std::string_view text) {
  auto parsed = sdp::parse_answer(text);
  if (!parsed) return std::unexpected(parsed.error());
  SdpAnswer out;
  out.parsed_ = std::make_unique<Parsed>(Parsed{std::move(*parsed)});
  return out;
}

// Sending state of one video section: built by SdpApi::apply, its `accepted` formats filled by
// accept_answer, its counters kept by write, count_sent and on_rtcp.
struct VideoStream {
  Mid mid;
  std::string stream_id;
  std::string track_id;
  std::uint32_t ssrc = 0;
  std::uint32_t rtx_ssrc = 0;
  // Next RTP sequence number; one per packet, wrapping at 16 bits.
  std::uint16_t sequence = 0;
  std::uint16_t rtx_sequence = 0;
  // Random offset added to every frame's RTP time.
  std::uint32_t timestamp_base = 0;
  std::vector<PayloadParams> accepted;
  std::optional<std::uint8_t> abs_capture_time_id;  // as the answer accepted it
  // Set through the Writer and taken, cleared, by the next write even when that write sends
  // nothing.
  std::optional<std::chrono::system_clock::time_point> capture_time;
  h264::Packetizer packetizer;
  rtp::PacketHistory history;
  // The latest frame, for the sender report's NTP/RTP pair.
  std::optional<std::uint32_t> last_timestamp;
  std::optional<std::chrono::system_clock::time_point> last_capture;
  // Engine time of the last frame that was sent, from which sender reports move the frame's times
  // on.
  Instant last_write{};
  // Last FIR command number seen from each requesting SSRC.
  std::map<std::uint32_t, std::uint8_t> fir_sequences;
  PeerStats stats;

  // `max_payload` bounds each packetized payload; the history is bounded both by packet count and
  // by bytes.
  VideoStream(std::size_t max_payload, std::size_t history_packets, std::size_t history_bytes)
      : packetizer(max_payload), history(history_packets, history_bytes) {}
};

// Everything one engine holds: Rtc owns it, while SdpApi and Writer hold it by reference and reach
// streams by index.
struct detail::EngineState {
  RtcConfig config;
  // Never goes backwards: see advance.
  Instant now;
  std::shared_ptr<const dtls::Certificate> certificate;
  ice::Agent ice;
  std::optional<Candidate> local_candidate;
  std::optional<dtls::Transport> dtls;
  std::optional<SrtpSession> srtp;
  std::unique_ptr<sctp::Association> sctp;
  std::optional<platform::SocketAddress> dtls_peer;  // where DTLS goes before nomination
  std::vector<VideoStream> videos;
  std::vector<std::string> channels;
  std::optional<std::uint16_t> remote_sctp_port;
  std::uint64_t session_id = 0;
  // Session version of the offers; one more for each offer made.
  std::uint64_t change_counter = 0;
  // Change number of the offer awaiting its answer; while set, no other offer and no local
  // candidate is taken.
  std::optional<std::uint64_t> pending_change;
  // Once set, the session is fixed: no new offers, candidates or streams.
  bool answered = false;
  bool connected = false;
  bool closed = false;
  std::string cname;
  // Queued outputs from `outputs_head` on; the vector keeps its room once emptied.
  std::vector<Output> outputs;
  // Index of the next output to hand out; once it reaches the end the vector is cleared and the
  // index goes back to 0.
  std::size_t outputs_head = 0;
  // Datagram buffers given back by the caller, reused before anything is allocated.
  std::vector<std::vector<std::uint8_t>> spare_buffers;
  // RTP media and retransmissions wait here; everything else leaves through `outputs` at once.
  Pacer pacer;
  // Due time of the next sender reports; set on connecting, cleared on closing.
  std::optional<Instant> next_report;
  std::optional<Instant> next_stats;
  // Compact NTP of each recent sender report and when it went out, for round-trip times.
  std::deque<std::pair<std::uint32_t, Instant>> reports_sent;

  // ICE gets fresh random credentials and its consent timing from the config; the pacer is built
  // from the pacing settings and the start instant.
  EngineState(const RtcConfig& c, Instant start, std::shared_ptr<const dtls::Certificate> cert)
      : config(c), now(start), certificate(std::move(cert)), ice(ice::Credentials::random(), [&] {
          ice::Timing t;
          t.consent_interval = c.consent_interval;
          t.consent_timeout = c.consent_timeout;
          return t;
        }()),
        pacer({c.pacing_burst_bytes, c.pacing_slice_bytes, c.pacing_factor, c.target_bitrate,
               c.pacing_max_wait},
              start) {
    // Top bit cleared, so the id fits a signed 64-bit number.
    session_id = random_value<std::uint64_t>() & 0x7fffffffffffffffull;
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Sixteen characters, each a random byte taken modulo the 36 of the alphabet.
    for (int i = 0; i < 16; ++i) cname.push_back(alphabet[random_value<std::uint8_t>() % 36]);
  }

  // An earlier instant is ignored: with `now` at 10 ms, advance(8 ms) leaves it at 10 ms.
  void advance(Instant t) { now = std::max(now, t); }
  // `video` must be an element of `videos`; the index is its distance from the first element and
  // stays right as long as `videos` is not rebuilt.
  std::size_t index_of(const VideoStream& video) const {
    return std::size_t(&video - videos.data());
  }
  // Counted as sent when it leaves: what the pacer still holds, or drops on closing, never was.
  void count_sent(const Pacer::Packet& packet) {
    // `packet.stream` is the stream's index in `videos`, as index_of gave it.
    auto& stats = videos[packet.stream].stats;
    // Retransmissions add to no payload, packet or frame count, so sender reports count original
    // media only.
    if (packet.retransmission) {
      ++stats.retransmitted_packets;
      return;
    }
    ++stats.packets_sent;
    stats.payload_bytes_sent += packet.payload_bytes;
    if (packet.ends_frame) ++stats.frames_sent;
  }
  // The selected ICE pair first, otherwise the address DTLS came from before nomination; none
  // until either is known.
  std::optional<platform::SocketAddress> peer() const {
    if (auto selected = ice.selected()) return selected;
    return dtls_peer;
  }
  // Without a destination or a local candidate the datagram is dropped, with no error.
  void transmit(std::vector<std::uint8_t> contents) {
    auto destination = peer();
    if (!destination || !local_candidate) return;
    outputs.push_back(Transmit{local_candidate->address, *destination, std::move(contents)});
  }
  void emit(Event event) { outputs.push_back(std::move(event)); }
  // An empty buffer that has room for `capacity` bytes, reused where one was given back.
  std::vector<std::uint8_t> take_buffer(std::size_t capacity) {
    std::vector<std::uint8_t> buffer;
    if (!spare_buffers.empty()) {
      buffer = std::move(spare_buffers.back());
      spare_buffers.pop_back();
      // clear keeps the capacity, so reserve below only allocates when the reused buffer is too
      // small.
      buffer.clear();
    }
    buffer.reserve(capacity);
    return buffer;
  }

  // Runs once: later calls return at once, so Closed is emitted a single time; timers stop and
  // paced media is dropped uncounted.
  void close(std::string reason) {
    if (closed) return;
    closed = true;
    connected = false;
    next_report.reset();
    next_stats.reset();
    pacer.clear();
    emit(Closed{std::move(reason)});
  }

  Result<void> collect();
  Result<void> on_dtls_datagram(std::span<const std::uint8_t> datagram);
  void on_rtcp(std::vector<std::uint8_t> packet);
  void retransmit(VideoStream& video, std::uint16_t sequence);
  void send_sender_reports();
  void send_rtcp(std::vector<std::uint8_t> packet);
  Result<void> write(VideoStream& video, std::uint8_t payload_type, Instant at, MediaTime time,
                     std::span<const std::uint8_t> access_unit);
  std::optional<Instant> next_timeout() const;
};

// Moves what the parts produced into the output queue and follows their state changes.
Result<void> detail::EngineState::collect() {
  // ICE datagrams go where ICE says, not to peer(); without a local candidate they are drained and
  // dropped.
  while (auto t = ice.poll_transmit()) {
    if (local_candidate)
      outputs.push_back(Transmit{local_candidate->address, t->destination, std::move(t->contents)});
  }
  while (auto event = ice.poll_event()) {
    // A DTLS client starts its handshake as ICE connects; a server has already started in
    // accept_answer. Any other ICE event closes the engine.
    if (*event == ice::AgentEvent::connected) {
      if (dtls && dtls->role() == dtls::Role::client) {
        if (auto ok = dtls->start(now); !ok) {
          close(ok.error().message);
          return ok;
        }
      }
    } else {
      close("ICE consent expired");
    }
  }
  if (dtls) {
    while (auto d = dtls->poll_datagram()) transmit(std::move(*d));
    // Reached once: `connected` stays set, so SRTP keys, the Connected event and the report and
    // stats timers happen only on the first collect after DTLS and ICE are both up.
    if (!closed && !connected && dtls->connected() && ice.connected()) {
      auto session = SrtpSession::create(*dtls->srtp_keys());
      if (!session) {
        close(session.error().message);
        return std::unexpected(session.error());
      }
      srtp = std::move(*session);
      connected = true;
      emit(Connected{});
      next_report = now + config.sender_report_interval;
      if (config.stats_interval) next_stats = now + *config.stats_interval;
      if (!channels.empty() && remote_sctp_port) {
        // Only when channels were offered and the answer kept an application section; the SCTP
        // side follows the DTLS role, and a failed creation leaves `sctp` empty without closing.
        auto association = sctp::Association::create(dtls->role() == dtls::Role::client, 5000,
                                                     *remote_sctp_port, channels);
        if (association) sctp = std::move(*association);
      }
    }
    if (dtls->closed_by_peer()) close("peer closed DTLS");
  }
  // SCTP timers run on every collect; its packets go out inside DTLS records, and the loop stops
  // at the first packet DTLS refuses.
  if (sctp && dtls && dtls->connected()) {
    sctp->handle_timeout(now);
    while (auto packet = sctp->poll_packet()) {
      if (auto ok = dtls->send(*packet); !ok) break;
    }
    while (auto d = dtls->poll_datagram()) transmit(std::move(*d));
    while (auto open = sctp->poll_open()) emit(ChannelOpen{open->stream, open->label});
  }
  return {};
}

// Ignored before an answer or after closing; a DTLS error closes the engine, and decrypted data is
// drained, going to SCTP only when an association exists.
Result<void> detail::EngineState::on_dtls_datagram(std::span<const std::uint8_t> datagram) {
  if (!dtls || closed) return {};
  auto ok = dtls->handle_datagram(now, datagram);
  if (!ok) {
    close(ok.error().message);
    return ok;
  }
  while (auto data = dtls->poll_application_data())
    if (sctp) sctp->handle_packet(*data);
  return {};
}

// Nothing is sent before SRTP exists; a packet SRTP cannot protect is dropped.
void detail::EngineState::send_rtcp(std::vector<std::uint8_t> packet) {
  if (!srtp) return;
  if (!srtp->protect_rtcp(packet)) return;
  transmit(std::move(packet));
}

// Streams that have not yet sent a frame with a capture time give no report.
void detail::EngineState::send_sender_reports() {
  for (auto& video : videos) {
    if (!video.last_timestamp || !video.last_capture) continue;
    // The report's NTP and RTP times name one instant: the latest frame's capture moved on by
    // the time that passed since it was written.
    auto since = now - video.last_write;
    auto ntp_time =
        ntp::from_system(video.last_capture.value() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
    // At 90 ticks per millisecond: 20 ms since the frame gives 20000 µs * 90 / 1000 = 1800 ticks.
    auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(since).count() * 90 / 1000;
    rtcp::SenderInfo info{video.ssrc, ntp_time, *video.last_timestamp + std::uint32_t(ticks),
                          std::uint32_t(video.stats.packets_sent),
                          std::uint32_t(video.stats.payload_bytes_sent)};
    // The counters are cut to 32 bits, so they wrap as the report's fields do.
    auto report = rtcp::sender_report(info, cname);
    std::vector<std::uint8_t> bytes(report.size());
    std::memcpy(bytes.data(), report.data(), report.size());
    // Only the 16 latest reports are kept to match against receiver reports.
    reports_sent.emplace_back(ntp::compact(ntp_time), now);
    if (reports_sent.size() > 16) reports_sent.pop_front();
    send_rtcp(std::move(bytes));
  }
}

// Resends a packet from the history, which keeps it unprotected: in an RTX packet when the answer
// accepted RTX for its payload type, otherwise as the original bytes with the original sequence
// number. Unknown sequences are skipped.
void detail::EngineState::retransmit(VideoStream& video, std::uint16_t sequence) {
  auto original = video.history.find(sequence);
  if (!original || !srtp) return;
  std::optional<std::uint8_t> rtx_type;
  // Parsed only to learn the payload type.
  auto parsed =
      rtp::parse(*original, video.abs_capture_time_id.value_or(rtp::default_abs_capture_time_id));
  if (!parsed) return;
  for (const auto& p : video.accepted)
    if (p.payload_type == parsed->payload_type) rtx_type = p.rtx_payload_type;
  auto packet = take_buffer(original->size() + 2 + SrtpSession::max_trailer);
  if (rtx_type) {
    // Room for the original, two bytes more and the SRTP trailer; write_rtx gives the length it
    // wrote.
    packet.resize(original->size() + 2 + SrtpSession::max_trailer);
    auto written = rtp::write_rtx(*original, *rtx_type, video.rtx_sequence, video.rtx_ssrc,
                                  {reinterpret_cast<std::byte*>(packet.data()), packet.size()});
    if (!written) return;
    ++video.rtx_sequence;
    packet.resize(*written);
  } else {
    packet.resize(original->size());
    std::memcpy(packet.data(), original->data(), original->size());
  }
  if (!srtp->protect_rtp(packet)) return;
  // Pushed as a retransmission, so it leaves ahead of waiting media and is counted only as
  // retransmitted.
  pacer.push({std::move(packet), 0, index_of(video), false, true}, now);
}

// A packet that fails to unprotect or parse is dropped whole; messages about SSRCs not sent here
// are skipped.
void detail::EngineState::on_rtcp(std::vector<std::uint8_t> packet) {
  if (!srtp || !srtp->unprotect_rtcp(packet)) return;
  auto messages = rtcp::parse(as_bytes(packet));
  if (!messages) return;
  auto video_of = [&](std::uint32_t ssrc) -> VideoStream* {
    for (auto& v : videos)
      if (v.ssrc == ssrc) return &v;
    return nullptr;
  };
  for (const auto& message : *messages) {
    if (const auto* report = std::get_if<rtcp::ReceiverReport>(&message)) {
      for (const auto& block : report->blocks) {
        auto* video = video_of(block.ssrc);
        if (!video) continue;
        // Loss is in 256ths: a value of 64 gives 0.25.
        video->stats.fraction_lost = block.fraction_lost / 256.0;
        video->stats.cumulative_lost = block.cumulative_lost;
        video->stats.jitter = block.jitter;
        for (const auto& [compact, sent] : reports_sent) {
          // A block's LSR of 0 matches no report. RTT is the time since the matching report went
          // out less the delay in 65536ths of a second: sent 600 ms ago with 32768 (0.5 s) gives
          // 100 ms, floored at 0.
          if (block.last_sr == 0 || compact != block.last_sr) continue;
          auto delay =
              std::chrono::microseconds(std::int64_t(block.delay_since_last_sr) * 1000000 / 65536);
          auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - sent) - delay;
          video->stats.round_trip_time = std::max(rtt, std::chrono::microseconds(0));
        }
      }
    } else if (const auto* nack = std::get_if<rtcp::Nack>(&message)) {
      auto* video = video_of(nack->media_ssrc);
      if (!video) continue;
      ++video->stats.nack_count;
      // Each listed sequence is retransmitted on its own.
      for (auto sequence : nack->sequences) retransmit(*video, sequence);
    } else if (const auto* pli = std::get_if<rtcp::PictureLossIndication>(&message)) {
      auto* video = video_of(pli->media_ssrc);
      if (!video) continue;
      ++video->stats.pli_count;
      // A PLI asks for a keyframe with `false`, a FIR with `true`.
      emit(KeyframeRequest{video->mid, false});
    } else if (const auto* fir = std::get_if<rtcp::FullIntraRequest>(&message)) {
      for (const auto& entry : fir->entries) {
        auto* video = video_of(entry.ssrc);
        if (!video) continue;
        // A repeated FIR carries the same command number: one request, not two.
        auto seen = video->fir_sequences.find(fir->sender_ssrc);
        if (seen != video->fir_sequences.end() && seen->second == entry.sequence) continue;
        video->fir_sequences[fir->sender_ssrc] = entry.sequence;
        ++video->stats.fir_count;
        emit(KeyframeRequest{video->mid, true});
      }
    }
  }
}

// Checks the payload type and clock rate before anything else, then takes the capture time; before
// connecting, or after closing, a write succeeds and sends nothing.
Result<void> detail::EngineState::write(VideoStream& video, std::uint8_t payload_type, Instant at,
                                        MediaTime time, std::span<const std::uint8_t> access_unit) {
  advance(at);
  auto accepted =
      std::find_if(video.accepted.begin(), video.accepted.end(),
                   [&](const PayloadParams& p) { return p.payload_type == payload_type; });
  if (accepted == video.accepted.end())
    return fail("payload type " + std::to_string(payload_type) + " was not negotiated");
  if (time.clock_rate == 0) return fail("RTP clock rate must not be 0");
  auto capture = std::exchange(video.capture_time, std::nullopt);
  if (!connected || closed || !srtp) return {};
  auto started = video.packetizer.begin(as_bytes(access_unit));
  if (!started) return started;
  // Media time rescaled to the negotiated clock, then offset by the base, wrapping modulo 2^32:
  // value 1 at clock rate 30 gives 3000 ticks at 90000.
  auto timestamp = std::uint32_t(
      video.timestamp_base + std::uint32_t(time.value * accepted->clock_rate / time.clock_rate));
  std::optional<std::uint64_t> ntp_time;
  // Only with a capture time and an accepted extension; then every packet of the frame carries it.
  if (capture && video.abs_capture_time_id) ntp_time = ntp::from_system(*capture);
  while (auto payload = video.packetizer.next()) {
    rtp::Header header{payload->marker,
                       payload_type,
                       video.sequence,
                       timestamp,
                       video.ssrc,
                       ntp_time,
                       video.abs_capture_time_id.value_or(rtp::default_abs_capture_time_id)};
    // Appended piece by piece: sizing the buffer first would zero every byte once more.
    std::array<std::uint8_t, rtp::max_header_size> header_bytes;
    auto header_length = rtp::write_header(header, as_writable_bytes(std::span(header_bytes)));
    if (header_length == 0) return fail("cannot write the RTP header");
    auto packet = take_buffer(header_length + payload->bytes.size() + SrtpSession::max_trailer);
    packet.insert(packet.end(), header_bytes.begin(), header_bytes.begin() + header_length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload->bytes.data());
    packet.insert(packet.end(), bytes, bytes + payload->bytes.size());
    // Stored before protect_rtp changes the packet in place, so a retransmission can be protected
    // anew.
    video.history.store(video.sequence, as_bytes(packet));
    ++video.sequence;
    // A failure ends the frame there: packets already pushed stay in the pacer.
    if (auto ok = srtp->protect_rtp(packet); !ok) return ok;
    pacer.push({std::move(packet), payload->bytes.size(), index_of(video), payload->marker, false},
               now);
  }
  // Updated only once the whole frame is queued; an older capture time is kept when this frame had
  // none.
  video.last_timestamp = timestamp;
  video.last_write = now;
  if (capture) video.last_capture = capture;
  return {};
}

// The earliest of every part's timer, the report and stats timers and the pacer's next send; none
// once closed.
std::optional<Instant> detail::EngineState::next_timeout() const {
  std::optional<Instant> next;
  auto consider = [&](std::optional<Instant> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (closed) return std::nullopt;
  consider(ice.next_timeout());
  if (dtls) consider(dtls->next_timeout());
  if (sctp) consider(sctp->next_timeout(now));
  consider(next_report);
  consider(next_stats);
  consider(pacer.next_send());
  return next;
}

// ---- Rtc ----

Rtc::Rtc(std::unique_ptr<detail::EngineState> impl) : impl_(std::move(impl)) {}
Rtc::~Rtc() = default;
Rtc::Rtc(Rtc&&) noexcept = default;
Rtc& Rtc::operator=(Rtc&&) noexcept = default;

// Rejects a config without exactly one codec, an extension id outside the one-byte range 1 to 14,
// a payload budget below 64 or incomplete pacing; `!(factor >= 1)` also rejects NaN.
Result<Rtc> Rtc::create(const RtcConfig& config, Instant start) {
  if (config.video_codecs.size() != 1) return fail("exactly one video format must be configured");
  if (config.abs_capture_time_id < 1 || config.abs_capture_time_id > 14)
    return fail("the absolute-capture-time extension id must lie in 1 to 14");
  if (config.max_rtp_payload < 64) return fail("RTP payload budget is too small");
  if (config.pacing_burst_bytes == 0 || config.pacing_slice_bytes == 0 ||
      !(config.pacing_factor >= 1) ||
      config.pacing_max_wait <= std::chrono::milliseconds::zero())
    return fail("pacing needs a burst, a slice, a factor of at least 1 and a wait bound");
  sctp::initialise();
  auto certificate = dtls::Certificate::generate();
  if (!certificate) return std::unexpected(certificate.error());
  return Rtc(std::make_unique<detail::EngineState>(config, start, std::move(*certificate)));
}

// Only UDP with a concrete address and port; the foundation is always "1" and the priority ICE's
// host priority.
Result<Candidate> Rtc::host_candidate(platform::SocketAddress address, Protocol protocol) {
  if (protocol != Protocol::udp) return fail("only UDP candidates are supported");
  if (address.ip.is_unspecified()) return fail("a host candidate needs a concrete address");
  if (address.port == 0) return fail("a host candidate needs a port");
  return Candidate{address, protocol, ice::host_priority(), "1"};
}

// One local candidate, taken only before any offer; it must be UDP with a port.
bool Rtc::add_local_candidate(Candidate candidate) {
  auto& s = *impl_;
  if (s.local_candidate || s.pending_change || s.answered) return false;
  if (candidate.protocol != Protocol::udp || candidate.address.port == 0) return false;
  s.ice.set_local_candidate(candidate.address, candidate.priority);
  s.local_candidate = std::move(candidate);
  return true;
}

SdpApi Rtc::sdp_api() { return SdpApi(*impl_); }

// Kind and direction are not used. The mid is the count of media added so far, and missing ids
// become "-" and "video" plus the mid.
Mid SdpApi::add_media(MediaKind, Direction, std::optional<std::string> stream_id,
                      std::optional<std::string> track_id) {
  // Video sections take the mids "0", "1", ... in the order added; the application section
  // comes after them.
  Mid mid = std::to_string(media_.size());
  media_.push_back({mid, stream_id.value_or("-"), track_id.value_or("video" + mid)});
  return mid;
}

void SdpApi::add_channel(std::string label) { channels_.push_back(std::move(label)); }

// Refused while an offer waits, after an answer, with nothing to offer or without a local
// candidate. The streams are built anew each time, with fresh SSRCs, start sequences and timestamp
// bases.
std::optional<std::pair<SdpOffer, SdpPendingOffer>> SdpApi::apply() {
  auto& s = *engine_;
  if (s.pending_change || s.answered || (media_.empty() && channels_.empty())) return std::nullopt;
  if (!s.local_candidate) return std::nullopt;
  // Mids: media in the order added, then the one application section.
  sdp::Offer offer;
  offer.session_id = s.session_id;
  offer.session_version = ++s.change_counter;
  offer.ice_ufrag = s.ice.local_credentials().ufrag;
  offer.ice_pwd = s.ice.local_credentials().password;
  offer.fingerprint = {s.certificate->fingerprint().algorithm, s.certificate->fingerprint().bytes};
  offer.candidates.push_back(sdp::Candidate{s.local_candidate->foundation, 1, "udp",
                                            s.local_candidate->priority, s.local_candidate->address,
                                            sdp::CandidateType::host});
  std::size_t index = 0;
  s.videos.clear();
  for (const auto& media : media_) {
    ++index;
    VideoStream video(s.config.max_rtp_payload, s.config.retransmit_history_packets,
                      s.config.retransmit_history_bytes);
    video.mid = media.mid;
    video.stream_id = media.stream_id;
    video.track_id = media.track_id;
    video.ssrc = random_value<std::uint32_t>();
    // Drawn again until it differs from the media SSRC.
    do video.rtx_ssrc = random_value<std::uint32_t>();
    while (video.rtx_ssrc == video.ssrc);
    // Starting below 32768.
    video.sequence = random_value<std::uint16_t>() & 0x7fff;
    video.rtx_sequence = random_value<std::uint16_t>() & 0x7fff;
    video.timestamp_base = random_value<std::uint32_t>();
    // create allows exactly one codec, and every section offers it.
    const auto& codec = s.config.video_codecs.front();
    sdp::OfferVideo v;
    v.mid = media.mid;
    v.stream_id = media.stream_id;
    v.track_id = media.track_id;
    v.profile_level_id = codec.profile_level_id;
    v.payload_type = codec.payload_type;
    v.rtx_payload_type = codec.rtx_payload_type;
    v.abs_capture_time_id = s.config.abs_capture_time_id;
    v.ssrc = video.ssrc;
    v.rtx_ssrc = video.rtx_ssrc;
    v.cname = s.cname;
    offer.media.emplace_back(v);
    s.videos.push_back(std::move(video));
  }
  if (!channels_.empty()) {
    sdp::OfferApplication application;
    // The application section takes the mid after the last video: with two videos, "0" and "1", it
    // is "2".
    application.mid = std::to_string(index++);
    offer.media.emplace_back(application);
    s.channels = channels_;
  }
  SdpOffer out;
  out.text_ = sdp::write_offer(offer);
  SdpPendingOffer pending;
  // The same number is kept as pending, and accept_answer takes only an answer carrying it.
  pending.change = s.change_counter;
  s.pending_change = pending.change;
  return std::pair{std::move(out), pending};
}

// A video whose section is missing or rejected accepts no format, so its writes fail on the
// payload type.
Result<void> Rtc::accept_answer(SdpPendingOffer pending, SdpAnswer answer) {
  auto& s = *impl_;
  if (!s.pending_change || *s.pending_change != pending.change)
    return fail("the answer does not belong to a pending offer");
  const auto& parsed = answer.parsed().answer;
  auto transport = parsed.transport();
  for (auto& video : s.videos) {
    const auto* section = parsed.find_mid(video.mid);
    if (!section || section->rejected()) continue;
    for (const auto& codec : s.config.video_codecs) {
      const auto* format = section->format(codec.payload_type);
      if (!format || !format->is_codec("H264")) continue;
      auto mode = format->fmtp_value("packetization-mode");
      // An absent packetization mode counts as "0"; it must equal the configured one.
      if (mode.value_or("0") != std::to_string(codec.packetization_mode)) continue;
      PayloadParams params{codec.payload_type, format->codec,
                           format->clock_rate ? format->clock_rate : 90000, std::nullopt,
                           format->fmtp};
      const auto* rtx = section->format(codec.rtx_payload_type);
      // RTX only when the answer keeps an rtx format whose apt names the codec's payload type.
      if (rtx && rtx->is_codec("rtx") && rtx->rtx_apt == codec.payload_type)
        params.rtx_payload_type = codec.rtx_payload_type;
      video.accepted.push_back(std::move(params));
    }
    // Sent only when accepted, and only in the one-byte header form we write.
    for (const auto& extmap : section->extmaps)
      if (extmap.uri == "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time" &&
          extmap.id >= 1 && extmap.id <= 14)
        video.abs_capture_time_id = extmap.id;
  }
  for (const auto& section : parsed.media) {
    if (section.kind == "application" && !section.rejected())
      s.remote_sctp_port = section.sctp_port.value_or(5000);
  }
  // The answerer picks the DTLS role: active means it connects and we serve.
  auto role = transport.setup == sdp::Setup::passive ? dtls::Role::client : dtls::Role::server;
  s.dtls.emplace(s.certificate, role,
                 dtls::Fingerprint{transport.fingerprint.algorithm, transport.fingerprint.bytes});
  // A server waits for the peer's hello from now on; a client starts once ICE has a pair.
  if (role == dtls::Role::server)
    if (auto ok = s.dtls->start(s.now); !ok) return ok;
  s.ice.set_remote_credentials({transport.ice_ufrag, transport.ice_pwd});
  for (const auto& candidate : transport.candidates)
    if (candidate.transport == "udp" && candidate.component == 1)
      s.ice.add_remote_candidate(candidate.address, candidate.priority);
  s.pending_change.reset();
  s.answered = true;
  // Lets ICE begin its checks at once, then collects what that produced.
  s.ice.handle_timeout(s.now);
  return s.collect();
}

// Gives, in order, queued outputs (refilled by a collect when the queue is empty), then paced
// media, then the instant to call again: the earliest timer, or one second on when none is set.
Result<Output> Rtc::poll_output() {
  auto& s = *impl_;
  if (s.outputs_head == s.outputs.size()) {
    s.outputs.clear();
    s.outputs_head = 0;
    if (auto ok = s.collect(); !ok) return std::unexpected(ok.error());
  }
  if (s.outputs_head < s.outputs.size()) {
    auto out = std::move(s.outputs[s.outputs_head++]);
    if (s.outputs_head == s.outputs.size()) {
      s.outputs.clear();
      s.outputs_head = 0;
    }
    return out;
  }
  while (auto packet = s.pacer.pop(s.now)) {
    auto destination = s.peer();
    // Media with nowhere to go is popped and dropped, uncounted.
    if (!destination || !s.local_candidate) continue;
    s.count_sent(*packet);
    return Transmit{s.local_candidate->address, *destination, std::move(packet->bytes)};
  }
  return s.next_timeout().value_or(s.now + 1s);
}

Result<void> Rtc::handle_timeout(Instant now) {
  auto& s = *impl_;
  // The clock moves on even after closing.
  s.advance(now);
  if (s.closed) return {};
  s.ice.handle_timeout(s.now);
  if (s.dtls) {
    if (auto ok = s.dtls->handle_timeout(s.now); !ok) {
      s.close(ok.error().message);
      return ok;
    }
  }
  if (s.next_report && *s.next_report <= s.now) {
    // Rescheduled from now, not from the due time, so a late wake gives one round of reports, not
    // several.
    s.next_report = s.now + s.config.sender_report_interval;
    s.send_sender_reports();
  }
  if (s.next_stats && *s.next_stats <= s.now) {
    s.next_stats = s.now + *s.config.stats_interval;
    // Each stream's stats leave as an event.
    for (const auto& video : s.videos) s.emit(video.stats);
  }
  return s.collect();
}

// Sorts datagrams by their first byte: 0 to 3 STUN, 20 to 63 DTLS, 128 to 191 RTP or RTCP;
// anything else is an error. The local address is not used.
Result<void> Rtc::handle_receive(Instant now, Protocol protocol, platform::SocketAddress source,
                                 platform::SocketAddress, std::span<const std::uint8_t> datagram) {
  auto& s = *impl_;
  s.advance(now);
  if (protocol != Protocol::udp) return fail("only UDP is supported");
  if (datagram.empty()) return fail("empty datagram");
  std::uint8_t first = datagram[0];
  if (first < 4) {
    auto message = stun::parse(datagram);
    if (!message) return std::unexpected(message.error());
    // Malformed STUN is an error even after closing; well-formed STUN then goes to ICE only while
    // open.
    if (!s.closed) s.ice.handle_stun(s.now, source, datagram, *message);
  } else if (first >= 20 && first < 64) {
    // DTLS is only taken from the nominated peer or, before nomination, from an address of
    // the peer: a stranger's hello must not take the handshake over.
    if (auto selected = s.ice.selected()) {
      if (*selected != source) return {};
    } else {
      if (!s.ice.is_peer_address(source)) return {};
      // The latest accepted address is where DTLS replies go until ICE nominates a pair.
      s.dtls_peer = source;
    }
    if (auto ok = s.on_dtls_datagram(datagram); !ok) {
      (void)s.collect();
      return ok;
    }
  } else if (first >= 128 && first < 192) {
    if (datagram.size() < 8) return fail("RTP or RTCP packet is too short");
    if (s.closed || !s.srtp) return {};
    // Copied, since unprotecting works in place on the buffer.
    if (rtcp::looks_like_rtcp(as_bytes(datagram)))
      s.on_rtcp(std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
    // We only send media; RTP from the peer is not for us.
  } else {
    return fail("datagram is neither STUN, DTLS, RTP nor RTCP");
  }
  return s.collect();
}

// Buffers without capacity are not kept, nor any beyond 1024.
void Rtc::recycle(std::vector<std::uint8_t> buffer) {
  // Enough for a large keyframe's packets; more would only hold memory.
  constexpr std::size_t max_spare_buffers = 1024;
  auto& spare = impl_->spare_buffers;
  if (spare.size() < max_spare_buffers && buffer.capacity() > 0) spare.push_back(std::move(buffer));
}

// Only after an answer; apply refuses from then on, so `videos` is not rebuilt and the index stays
// valid while the engine lives.
std::optional<Writer> Rtc::writer(const Mid& mid) {
  auto& s = *impl_;
  if (!s.answered) return std::nullopt;
  for (std::size_t i = 0; i < s.videos.size(); ++i)
    if (s.videos[i].mid == mid) return Writer(s, i);
  return std::nullopt;
}

bool Rtc::is_connected() const { return impl_->connected && !impl_->closed; }

// True while media or retransmissions wait in the pacer.
bool Rtc::media_pending() const { return !impl_->pacer.empty(); }

// ---- Writer ----

const std::vector<PayloadParams>& Writer::payload_params() const {
  return engine_->videos[index_].accepted;
}

Writer& Writer::set_abs_capture_time(std::chrono::system_clock::time_point capture_time) {
  // Applies to the next write only, which clears it.
  engine_->videos[index_].capture_time = capture_time;
  return *this;
}

Result<void> Writer::write(std::uint8_t payload_type, Instant now, MediaTime rtp_time,
                           std::span<const std::uint8_t> access_unit) {
  return engine_->write(engine_->videos[index_], payload_type, now, rtp_time, access_unit);
}

}  // namespace rtc
