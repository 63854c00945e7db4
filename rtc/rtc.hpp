#pragma once

// The WebRTC engine: one send-only H.264 video track and data channels over one ICE/DTLS
// transport with a single local host candidate. It does no I/O and reads no clock: the caller
// owns the socket and the time, feeds both in, and sends what poll_output hands out.
//
//   auto rtc = rtc::Rtc::create(config, now).value();
//   auto candidate = rtc.host_candidate(local_address, rtc::Protocol::udp).value();
//   rtc.add_local_candidate(candidate);
//   auto change = rtc.sdp_api();
//   auto mid = change.add_media(rtc::MediaKind::video, rtc::Direction::send_only, "s", "t");
//   change.add_channel("control");
//   auto [offer, pending] = *change.apply();
//   ... send offer.to_sdp_string(), receive the answer text ...
//   rtc.accept_answer(std::move(pending), rtc::SdpAnswer::from_sdp_string(text).value());
//   loop: poll_output() until it gives an Instant; send each Transmit (and recycle() its
//         contents); act on each Event. Media is paced: a large frame's packets come out over
//         several timeouts;
//         handle_receive(...) for each datagram, handle_timeout(now) when the instant is due;
//         rtc.writer(mid)->write(payload_type, now, {rtp_time, 90000}, access_unit).
//
// Errors carry a readable message. Every call is made from one thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/net_address.hpp"
#include "src/error.hpp"

namespace rtc {

using Instant = std::chrono::steady_clock::time_point;
using Mid = std::string;

enum class Protocol { udp };
enum class MediaKind { video };
enum class Direction { send_only };

struct Candidate {
  platform::SocketAddress address;
  Protocol protocol = Protocol::udp;
  std::uint32_t priority = 0;
  std::string foundation;
};

// One video format we are willing to send, with its retransmission format.
struct VideoCodec {
  std::uint8_t payload_type = 108;
  std::uint8_t rtx_payload_type = 109;
  std::uint8_t packetization_mode = 1;
  std::uint32_t profile_level_id = 0x42e01f;
};

struct RtcConfig {
  // Formats offered for video: exactly one entry, H.264, is supported.
  std::vector<VideoCodec> video_codecs = std::vector<VideoCodec>(1);
  // RTP header extension id (1 to 14) of absolute-capture-time in the offer.
  std::uint8_t abs_capture_time_id = 5;
  // How often a PeerStats event is produced once connected; none for never.
  std::optional<std::chrono::milliseconds> stats_interval = std::chrono::seconds(1);
  std::chrono::milliseconds sender_report_interval = std::chrono::seconds(1);
  // RTP payload budget per packet (header and SRTP tag come on top).
  std::size_t max_rtp_payload = 1200;
  // Sent packets kept for retransmission on NACK.
  std::size_t retransmit_history_packets = 4096;
  std::size_t retransmit_history_bytes = 8 * 1024 * 1024;
  // The encoder's target rate, bits per second; 0 when unknown. Media is paced from it.
  std::uint64_t target_bitrate = 0;
  // Media pacing, a token bucket. A receiver drops whatever arrives beyond its socket buffer in
  // one go: Chromium asks for 1 MB, a stock kernel grants room for about 200 KB of datagrams, and
  // a reader that is late now and then leaves part of it full. So a frame that comes when nothing
  // waits leaves at once only up to this many bytes...
  std::size_t pacing_burst_bytes = 64 * 1024;
  // ...and while packets wait, at most this many leave at once (a Chromium that drained its
  // socket slowly took 2 MB keyframes in 16 KB slices, not in 64 KB ones)...
  std::size_t pacing_slice_bytes = 16 * 1024;
  // ...and the rest follows at this many times the stream's rate, the larger of the target and
  // what the stream carried over the last second...
  double pacing_factor = 2.5;
  // ...or faster where that is what it takes for no packet to wait longer than this.
  std::chrono::milliseconds pacing_max_wait{250};
  // ICE consent freshness (RFC 7675): checks about every interval; the connection is closed
  // when none was answered for the timeout.
  std::chrono::milliseconds consent_interval = std::chrono::seconds(5);
  std::chrono::milliseconds consent_timeout = std::chrono::seconds(30);
};

// What the answer accepted for a media section, one entry per format.
struct PayloadParams {
  std::uint8_t payload_type = 0;
  std::string codec;  // "H264"
  std::uint32_t clock_rate = 90000;
  std::optional<std::uint8_t> rtx_payload_type;
  std::string fmtp;
  bool is_h264() const;
};

// An RTP time in units of `clock_rate` per second (90000 for video).
struct MediaTime {
  std::uint64_t value = 0;
  std::uint32_t clock_rate = 90000;
};

// ---- Events ----

// ICE nominated a pair and DTLS finished: media flows.
struct Connected {};
// The connection is over: consent lapsed, the peer closed DTLS, or the handshake failed.
struct Closed {
  std::string reason;
};
// The receiver asked for a keyframe (RTCP PLI or FIR).
struct KeyframeRequest {
  Mid mid;
  bool full_intra_request = false;  // FIR rather than PLI
};
// What the receiver reports about our video, produced every stats interval once connected.
struct PeerStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t payload_bytes_sent = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t retransmitted_packets = 0;
  std::uint64_t nack_count = 0;
  std::uint64_t pli_count = 0;
  std::uint64_t fir_count = 0;
  // From the latest receiver report, when there was one.
  std::optional<double> fraction_lost;
  std::optional<std::int64_t> cumulative_lost;
  std::optional<std::uint32_t> jitter;  // in RTP clock units
  std::optional<std::chrono::microseconds> round_trip_time;
};
// A data channel finished its open handshake.
struct ChannelOpen {
  std::uint16_t stream = 0;
  std::string label;
};

using Event = std::variant<Connected, Closed, KeyframeRequest, PeerStats, ChannelOpen>;

struct Transmit {
  platform::SocketAddress source;
  platform::SocketAddress destination;
  std::vector<std::uint8_t> contents;
};

// The next thing the caller must do: wait until the instant (then call handle_timeout),
// send a datagram, or act on an event.
using Output = std::variant<Instant, Transmit, Event>;

// ---- SDP ----

class SdpOffer {
 public:
  std::string to_sdp_string() const { return text_; }

 private:
  friend class SdpApi;
  std::string text_;
};

class SdpAnswer {
 public:
  // Parses the answer's SDP text; a malformed answer is an error.
  static Result<SdpAnswer> from_sdp_string(std::string_view text);
  ~SdpAnswer();
  SdpAnswer(SdpAnswer&&) noexcept;
  SdpAnswer& operator=(SdpAnswer&&) noexcept;

  struct Parsed;
  const Parsed& parsed() const { return *parsed_; }

 private:
  SdpAnswer() = default;
  std::unique_ptr<Parsed> parsed_;
};

// The media and channels of an applied offer, waiting for the answer.
class SdpPendingOffer {
 private:
  friend class Rtc;
  friend class SdpApi;
  std::uint64_t change = 0;
};

class Rtc;
namespace detail {
struct EngineState;
}

// Collects additions to the session and turns them into an offer.
class SdpApi {
 public:
  // A send-only video track with its stream and track ids (a=msid); no simulcast.
  Mid add_media(MediaKind kind, Direction direction, std::optional<std::string> stream_id,
                std::optional<std::string> track_id);
  // A reliable, ordered data channel, opened by us once the association is up.
  void add_channel(std::string label);
  // The offer and the change it stands for; none when nothing was added or an offer is
  // already waiting for its answer.
  std::optional<std::pair<SdpOffer, SdpPendingOffer>> apply();

 private:
  friend class Rtc;
  explicit SdpApi(detail::EngineState& engine) : engine_(&engine) {}
  detail::EngineState* engine_;  // stays in place when the Rtc is moved
  struct Media {
    Mid mid;
    std::string stream_id;
    std::string track_id;
  };
  std::vector<Media> media_;
  std::vector<std::string> channels_;
};

// Sends the frames of one video media section. Valid as long as the engine it came from.
class Writer {
 public:
  // The configured formats that the answer accepted, in configuration order. Read for every
  // frame, so lent rather than copied: valid until another answer is accepted.
  const std::vector<PayloadParams>& payload_params() const;
  // The wall-clock capture time of the next frame written, sent in the absolute-capture-time
  // extension (when the answer accepted it) with no capture clock offset.
  Writer& set_abs_capture_time(std::chrono::system_clock::time_point capture_time);
  // Packetises one H.264 access unit (Annex B) and queues its packets. Before the connection
  // is up and after it closed the frame is dropped. An unknown payload type or an access unit
  // without a NAL unit is an error.
  Result<void> write(std::uint8_t payload_type, Instant now, MediaTime rtp_time,
                     std::span<const std::uint8_t> access_unit);

 private:
  friend class Rtc;
  Writer(detail::EngineState& engine, std::size_t index) : engine_(&engine), index_(index) {}
  detail::EngineState* engine_;  // stays in place when the Rtc is moved
  std::size_t index_;
};

class Rtc {
 public:
  // Makes the engine's certificate and credentials. `start` is the engine's first instant.
  static Result<Rtc> create(const RtcConfig& config, Instant start);
  ~Rtc();
  Rtc(Rtc&&) noexcept;
  Rtc& operator=(Rtc&&) noexcept;

  // A host candidate at `address` (an address with a port, not a wildcard).
  Result<Candidate> host_candidate(platform::SocketAddress address, Protocol protocol);
  // Takes the engine's one local candidate; false when it already has one, or an offer was
  // already made.
  bool add_local_candidate(Candidate candidate);

  SdpApi sdp_api();
  // Applies the peer's answer to the offer `pending` stands for and starts ICE.
  Result<void> accept_answer(SdpPendingOffer pending, SdpAnswer answer);

  Result<Output> poll_output();
  // Hands a sent Transmit's buffer back for the engine's later datagrams, so that a steady
  // stream allocates nothing per packet. Optional: a buffer not given back is simply freed.
  void recycle(std::vector<std::uint8_t> buffer);
  Result<void> handle_timeout(Instant now);
  // A datagram that arrived from `source` at our candidate's `destination`. Bytes that are no
  // STUN, DTLS, RTP or RTCP are an error; packets that fail authentication are dropped.
  Result<void> handle_receive(Instant now, Protocol protocol, platform::SocketAddress source,
                              platform::SocketAddress destination,
                              std::span<const std::uint8_t> datagram);

  // The writer of a video media section of the accepted offer; none for other ids.
  std::optional<Writer> writer(const Mid& mid);

  bool is_connected() const;
  // Media or retransmissions still wait to leave; they come out of poll_output as their
  // instants come, each within the configured pacing wait of its writing.
  bool media_pending() const;

 private:
  friend class SdpApi;
  explicit Rtc(std::unique_ptr<detail::EngineState> impl);
  std::unique_ptr<detail::EngineState> impl_;
};

}  // namespace rtc
