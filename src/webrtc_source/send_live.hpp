#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/net_address.hpp"
#include "platform/udp.hpp"
#include "platform/wakeup.hpp"
#include "rtc/rtc.hpp"
#include "sender/src/queue.hpp"
#include "src/error.hpp"
#include "src/webrtc_source/live_frame.hpp"
#include "src/webrtc_source/signaling.hpp"

namespace webrtc_source {

// What starts one session.
struct LiveOptions {
  std::chrono::duration<std::uint64_t> session_duration{65};
  std::chrono::seconds connect_timeout{10};
  platform::SocketAddress bind{platform::IpAddress::unspecified_v4(), 0};
  SignalEndpoint endpoint;
  std::string pairing_token;  // a secret: sent with the offer, never printed
  std::uint32_t profile_level_id = 0x42e01f;
  std::uint32_t fps = 30;
  std::uint64_t bitrate = 0;  // the encoder's, bits per second; media is paced from it
  platform::IpAddress candidate_ip = platform::IpAddress::loopback_v4();
};

// What `drain` learns from the engine's events.
struct LiveState {
  std::uint64_t peer_stats = 0;
  bool connected = false;
  bool keyframe_requested = false;
  // The engine's reason when it closed before the connection came up.
  std::optional<std::string> closed_before_connected;
};

using FrameQueue = queue::BoundedQueue<LiveFrame>;
// Asks the frame source for a keyframe.
using KeyframeRequest = std::function<Result<void>()>;
using Now = std::function<rtc::Instant()>;

// The two engine calls `drain` is written against.
class RtcOutput {
 public:
  virtual ~RtcOutput() = default;
  virtual Result<rtc::Output> next_output() = 0;
  virtual Result<void> timeout(rtc::Instant now) = 0;
  // Takes back the buffer of a Transmit once it was sent.
  virtual void recycle(std::vector<std::uint8_t>) {}
};

// The engine behind that view.
class EngineOutput final : public RtcOutput {
 public:
  explicit EngineOutput(rtc::Rtc& engine) : engine_(engine) {}
  Result<rtc::Output> next_output() override { return engine_.poll_output(); }
  Result<void> timeout(rtc::Instant now) override { return engine_.handle_timeout(now); }
  void recycle(std::vector<std::uint8_t> buffer) override { engine_.recycle(std::move(buffer)); }

 private:
  rtc::Rtc& engine_;
};

// One H.264 format (payload type 108, RTX 109, packetization-mode 1) with the profile-level-id,
// absolute capture time as extension 5, peer statistics every second.
rtc::RtcConfig live_rtc_config(std::uint32_t profile_level_id);

// Writes one access unit at RTP time `frames_written` * (90000 / fps).
Result<void> write_frame(rtc::Rtc& engine, const rtc::Mid& video, std::span<const std::uint8_t> payload,
                         std::uint64_t frames_written, CaptureTime capture_time, std::uint32_t fps,
                         rtc::Instant now);

// Raises `wakeup` when a frame arrives in the empty queue and when the queue is closed, for as
// long as it lives (the producer may outlive the loop that waits on `wakeup`).
class QueueWatch {
 public:
  QueueWatch(FrameQueue& queue, const platform::Wakeup& wakeup);
  ~QueueWatch();
  QueueWatch(const QueueWatch&) = delete;
  QueueWatch& operator=(const QueueWatch&) = delete;

 private:
  FrameQueue& queue_;
};

// How long the send loop may wait for a datagram or a frame when its next instant is `due`: never
// past it, and at most 20 ms so that a cleared running flag is seen soon.
std::chrono::nanoseconds loop_wait(rtc::Instant now, rtc::Instant due);

// Sends what the engine wants sent and notes its events until it asks for a future timeout, which
// is returned; due timeouts are fed at most 1024 times per call. Datagrams that follow each other
// go out together, in order, with few system calls.
Result<rtc::Instant> drain(RtcOutput& engine, platform::UdpSocket& socket, LiveState& state,
                           const Now& now = std::chrono::steady_clock::now);

// Offers the session, connects and sends the queue's frames until the session's time has passed,
// the frames have ended or `running` was cleared; lets what the engine still paces leave, then
// sends the stop notice and the summary line. Runs on the calling thread.
Result<void> send_live(const LiveOptions& options, FrameQueue& queue,
                       const KeyframeRequest& request_keyframe, const std::atomic<bool>& running);

}  // namespace webrtc_source
