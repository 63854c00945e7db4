/*
 * Streams H.264 frames from a FrameQueue to a WebRTC receiver over one UDP socket. send_live binds
 * the socket, builds the rtc engine with one host candidate, posts a send-only video offer and
 * applies the answer, then hands everything to Loop. Loop::run writes queued frames once connected
 * and otherwise calls serve_engine, which waits on the socket and on a Wakeup that QueueWatch
 * signals when the queue changes. drain turns engine output into batched UDP sends, runs overdue
 * timeouts and sets LiveState flags that run reads on its next pass. When the loop ends, paced
 * media is flushed, the receiver is told to stop and a summary line goes to stderr.
 */
#include "src/webrtc_source/send_live.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/fd.hpp"
#include "src/deadline.hpp"

namespace webrtc_source {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Caps the overdue timeouts one drain runs before it returns the instant. An engine that keeps
// reporting past instants therefore cannot hold the loop inside drain.
constexpr std::size_t max_timeouts_per_drain = 1024;
// While a keyframe is awaited, a new request goes to the producer at most this often.
constexpr auto keyframe_request_interval = 200ms;
// A datagram, a frame, the closing of the queue and every instant the loop knows of end its wait
// when they come; only the running flag, cleared by another thread, is looked at this often.
constexpr auto max_loop_wait = 20ms;

// The write result is discarded, so a failed diagnostic never changes what send_live returns.
void diagnostic(std::string line) {
  line += '\n';
  (void)platform::write_all(STDERR_FILENO, std::as_bytes(std::span(line.data(), line.size())));
}

// Six lowercase hex digits with leading zeros; 0x1f prints as "00001f".
std::string hex6(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%06x", value);
  return text;
}

std::string three_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

struct Loop {
  const LiveOptions& options;
  FrameQueue& queue;
  const KeyframeRequest& request_keyframe;
  const std::atomic<bool>& running;
  rtc::Rtc& engine;
  platform::UdpSocket& socket;
  const platform::Wakeup& wakeup;
  rtc::Mid video;
  platform::SocketAddress candidate;
  Clock::time_point connect_deadline;
  Clock::time_point next_timeout;

  LiveState state;
  std::array<std::uint8_t, 2048> buffer;
  std::uint64_t frames = 0;
  std::uint64_t skipped_until_keyframe = 0;
  // Starts true, so the first frame sent after connecting is a keyframe. It is set again whenever
  // the receiver asks for a keyframe.
  bool waiting_for_keyframe = true;
  // Empty until the first request. next_due and run use it to space repeated requests by
  // keyframe_request_interval.
  std::optional<Clock::time_point> last_keyframe_request;
  bool active_logged = false;

  // Drains the engine and stores the instant drain returns as the next engine timeout. Every path
  // that feeds the engine calls this, so packets and events it produced are handled at once.
  Result<void> drain_now() {
    EngineOutput output(engine);
    auto next = drain(output, socket, state);
    if (!next) return std::unexpected(std::move(next.error()));
    next_timeout = *next;
    return {};
  }

  Result<void> ask_for_keyframe(Clock::time_point now) {
    // The time is recorded only when the request succeeds; a failed request ends the loop with
    // that error.
    if (auto asked = request_keyframe(); !asked) return asked;
    last_keyframe_request = now;
    return {};
  }

  // The first instant at which something falls due that no datagram or frame announces.
  Clock::time_point next_due(Clock::time_point session_deadline) const {
    // Before connecting, the connect deadline also counts. The keyframe retry instant counts only
    // once connected, as the matching check in run does.
    auto due = std::min(next_timeout, session_deadline);
    if (!state.connected) return std::min(due, connect_deadline);
    if (waiting_for_keyframe && last_keyframe_request)
      due = std::min(due, *last_keyframe_request + keyframe_request_interval);
    return due;
  }

  // Waits for a datagram, a frame or `due`, whichever comes first, and gives the engine the
  // datagram that came or the timeout that fell due.
  Result<void> serve_engine(Clock::time_point due) {
    // loop_wait caps the wait at max_loop_wait, so the running flag is checked at least that
    // often.
    auto ready = socket.wait(loop_wait(Clock::now(), due), wakeup);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (ready->datagram) {
      auto received = socket.receive_now(buffer);
      if (!received) return std::unexpected(std::move(received.error()));
      if (*received) {
        // Anyone can send to our port: a datagram the engine cannot take is dropped, not
        // allowed to end the share. An engine that gave up tells so by its closed event.
        (void)engine.handle_receive(Clock::now(), rtc::Protocol::udp, (*received)->source,
                                    candidate, std::span(buffer.data(), (*received)->size));
        return drain_now();
      }
    }
    // Also reached after a queue wake-up with no datagram, so a timeout that fell due meanwhile is
    // still handled on this pass.
    if (const auto current = Clock::now(); current >= next_timeout) {
      if (auto timed = engine.handle_timeout(current); !timed) return timed;
      return drain_now();
    }
    return {};
  }

  // Serves the engine until the media it still paces has left, or until `until`.
  Result<void> finish_sending(Clock::time_point until) {
    // Each wait lasts no longer than the next engine timeout or `until`, so the loop stops at
    // `until` even if media is still pending.
    while (engine.media_pending() && Clock::now() < until)
      if (auto served = serve_engine(std::min(next_timeout, until)); !served) return served;
    return {};
  }

  Result<void> run(Clock::time_point session_deadline) {
    for (;;) {
      // The checks run in this order on each pass: stop flag, session end, queue closed before
      // connecting, engine closed before connecting, then connect deadline. The first three end
      // without an error.
      if (!running.load(std::memory_order_acquire)) return {};
      const auto now = Clock::now();
      if (now >= session_deadline) return {};
      if (!state.connected && queue.is_closed_and_empty()) return {};
      if (state.closed_before_connected) return fail(*state.closed_before_connected);
      if (!state.connected && now >= connect_deadline)
        return fail("media connection not established within 10 s");
      if (state.connected && !active_logged) {
        diagnostic("webrtc_source state=active transport=udp codec=h264 profile_level_id=" +
                   hex6(options.profile_level_id));
        active_logged = true;
      }
      // A receiver request restarts the wait for a keyframe, even mid-stream. It asks the producer
      // at once, which also resets the retry timer.
      if (state.keyframe_requested) {
        waiting_for_keyframe = true;
        if (auto asked = ask_for_keyframe(now); !asked) return asked;
        state.keyframe_requested = false;
      }
      // For example, after connecting at t=0 with no request made yet, the producer is asked at
      // once. If no keyframe comes, it is asked again at t=200 ms, then at 400 ms.
      if (state.connected && waiting_for_keyframe &&
          (!last_keyframe_request || now - *last_keyframe_request >= keyframe_request_interval)) {
        if (auto asked = ask_for_keyframe(now); !asked) return asked;
      }
      if (state.connected) {
        if (auto frame = queue.pop()) {
          // Delta frames that come before the keyframe are dropped and counted. The continue pops
          // the next frame without waiting.
          if (waiting_for_keyframe && !frame->keyframe) {
            ++skipped_until_keyframe;
            continue;
          }
          waiting_for_keyframe = false;
          const auto payload = std::span(reinterpret_cast<const std::uint8_t*>(frame->data.data()),
                                         frame->data.size());
          // `frames` counts the frames written before this one and fixes this frame's media time.
          // It grows only after both the write and the drain succeed.
          if (auto written = write_frame(engine, video, payload, frames, frame->capture_time,
                                         options.fps, Clock::now());
              !written)
            return written;
          if (auto drained = drain_now(); !drained) return drained;
          ++frames;
          continue;
        }
        // Once connected, a closed and empty queue ends the session normally; otherwise the loop
        // waits below.
        if (queue.is_closed_and_empty()) return {};
      }

      if (auto served = serve_engine(next_due(session_deadline)); !served) return served;
    }
  }
};

}  // namespace

// Replaces the default codec list with H.264 alone: packetization mode 1 on payload type 108 with
// RTX on 109. The capture-time extension uses id 5, and stats are requested every second.
rtc::RtcConfig live_rtc_config(std::uint32_t profile_level_id) {
  rtc::RtcConfig config;
  config.abs_capture_time_id = 5;
  config.stats_interval = std::chrono::seconds(1);
  config.video_codecs.clear();
  rtc::VideoCodec h264;
  h264.payload_type = 108;
  h264.rtx_payload_type = 109;
  h264.packetization_mode = 1;
  h264.profile_level_id = profile_level_id;
  config.video_codecs.push_back(h264);
  return config;
}

Result<void> write_frame(rtc::Rtc& engine, const rtc::Mid& video,
                         std::span<const std::uint8_t> payload, std::uint64_t frames_written,
                         CaptureTime capture_time, std::uint32_t fps, rtc::Instant now) {
  // The writer and the negotiated H.264 payload type are looked up for each frame, so the type the
  // answer chose is always used.
  auto writer = engine.writer(video);
  if (!writer) return fail("video writer is unavailable");
  const auto& params = writer->payload_params();
  const auto h264 = std::find_if(params.begin(), params.end(),
                                 [](const rtc::PayloadParams& p) { return p.is_h264(); });
  if (h264 == params.end()) return fail("H.264 was not negotiated");
  writer->set_abs_capture_time(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(capture_time));
  // Media time runs on a 90 kHz clock with a fixed step per frame. At 30 fps the step is 3000, so
  // frame 10 gets 30000. An fps that does not divide 90000, such as 7, truncates the step to
  // 12857.
  const std::uint64_t step = 90000 / fps;
  return writer->write(h264->payload_type, now, rtc::MediaTime{frames_written * step, 90000},
                       payload);
}

// The callback holds `wakeup` by reference, so the Wakeup must outlive this watch. The destructor
// clears the callback before either one goes.
QueueWatch::QueueWatch(FrameQueue& queue, const platform::Wakeup& wakeup) : queue_(queue) {
  queue_.set_on_change([&wakeup] { wakeup.signal(); });
}

QueueWatch::~QueueWatch() { queue_.set_on_change({}); }

// Due 5 ms ahead gives 5 ms, due 50 ms ahead gives 20 ms, and a due time already past gives zero.
std::chrono::nanoseconds loop_wait(rtc::Instant now, rtc::Instant due) {
  if (due >= now + max_loop_wait) return max_loop_wait;
  return std::max(std::chrono::nanoseconds(due - now), std::chrono::nanoseconds::zero());
}

Result<rtc::Instant> drain(RtcOutput& engine, platform::UdpSocket& socket, LiveState& state,
                           const Now& now) {
  // A frame's packets come in one run: collected and sent with one system call per chunk.
  constexpr std::size_t max_batch = 64;
  // Kept from call to call on this thread, so a steady stream allocates no batch.
  thread_local std::vector<rtc::Transmit> batch;
  thread_local std::vector<platform::UdpSocket::Outgoing> outgoing;
  batch.clear();
  // Hands every buffer back to the engine through recycle, even when sending fails, and empties
  // the batch before returning the send result.
  auto flush = [&]() -> Result<void> {
    if (batch.empty()) return {};
    outgoing.clear();
    for (const auto& transmit : batch) outgoing.push_back({transmit.contents, transmit.destination});
    auto sent = socket.send_all(outgoing);
    for (auto& transmit : batch) engine.recycle(std::move(transmit.contents));
    batch.clear();
    return sent;
  };
  std::size_t timeouts = 0;
  for (;;) {
    // On an engine error, the packets already collected are still sent first. A send failure is
    // reported in place of the engine error.
    auto output = engine.next_output();
    if (!output) {
      if (auto sent = flush(); !sent) return std::unexpected(std::move(sent.error()));
      return std::unexpected(std::move(output.error()));
    }
    if (auto* transmit = std::get_if<rtc::Transmit>(&*output)) {
      batch.push_back(std::move(*transmit));
      if (batch.size() == max_batch)
        if (auto sent = flush(); !sent) return std::unexpected(std::move(sent.error()));
      continue;
    }
    // Any output other than a packet flushes the batch first, so packets leave in the order the
    // engine produced them relative to timeouts and events.
    if (auto sent = flush(); !sent) return std::unexpected(std::move(sent.error()));
    if (const auto* at = std::get_if<rtc::Instant>(&*output)) {
      const auto current = now();
      // A future instant ends the drain and becomes the next timeout. A past one runs here and the
      // loop continues, up to max_timeouts_per_drain times. After that the overdue instant is
      // returned, and serve_engine handles it with a zero wait.
      if (*at > current || timeouts >= max_timeouts_per_drain) return *at;
      if (auto timed = engine.timeout(current); !timed) return std::unexpected(timed.error());
      ++timeouts;
    } else {
      std::visit(
          [&](const auto& event) {
            using T = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<T, rtc::Connected>) state.connected = true;
            if constexpr (std::is_same_v<T, rtc::PeerStats>) ++state.peer_stats;
            if constexpr (std::is_same_v<T, rtc::KeyframeRequest>) state.keyframe_requested = true;
            if constexpr (std::is_same_v<T, rtc::Closed>) {
              // Nothing can connect any more: the engine's reason is the session's end.
              if (!state.connected && !state.closed_before_connected)
                state.closed_before_connected = event.reason;
              state.connected = false;
            }
          },
          std::get<rtc::Event>(*output));
    }
  }
}

Result<void> send_live(const LiveOptions& options, FrameQueue& queue,
                       const KeyframeRequest& request_keyframe, const std::atomic<bool>& running) {
  // An fps of 0 would divide by zero in write_frame, and the upper bound keeps the 90 kHz step at
  // 375 or more.
  if (options.fps == 0 || options.fps > 240) return fail("fps must be between 1 and 240");

  auto socket = platform::UdpSocket::bind(options.bind);
  if (!socket) return std::unexpected(std::move(socket.error()));
  auto local = socket->local_address();
  if (!local) return std::unexpected(std::move(local.error()));
  // The advertised candidate pairs the configured IP with the port the socket actually bound.
  const platform::SocketAddress candidate_address{options.candidate_ip, local->port};

  auto config = live_rtc_config(options.profile_level_id);
  config.target_bitrate = options.bitrate;
  auto engine = rtc::Rtc::create(config, Clock::now());
  if (!engine) return std::unexpected(std::move(engine.error()));
  auto candidate = engine->host_candidate(candidate_address, rtc::Protocol::udp);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  if (!engine->add_local_candidate(*candidate)) return fail("local ICE candidate was rejected");

  LiveState setup_state;
  EngineOutput output(*engine);
  // The engine is drained before the offer and after it, so anything it queued during setup is
  // sent. Its events land in setup_state, which the loop later takes over.
  if (auto drained = drain(output, *socket, setup_state); !drained)
    return std::unexpected(std::move(drained.error()));

  auto change = engine->sdp_api();
  rtc::Mid video =
      change.add_media(rtc::MediaKind::video, rtc::Direction::send_only, "myvornel", "screen");
  change.add_channel("myvornel-control");
  auto applied = change.apply();
  if (!applied) return fail("SDP offer was not created");
  if (auto drained = drain(output, *socket, setup_state); !drained)
    return std::unexpected(std::move(drained.error()));

  // The answer holds the SDP and, when present, the session id that the stop notice needs.
  auto answer = post_offer(options.endpoint, applied->first.to_sdp_string(), options.pairing_token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto parsed = rtc::SdpAnswer::from_sdp_string(answer->sdp);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto accepted = engine->accept_answer(std::move(applied->second), std::move(*parsed));
      !accepted)
    return accepted;

  auto wakeup = platform::Wakeup::create();
  if (!wakeup) return std::unexpected(std::move(wakeup.error()));
  // Lives until send_live returns, so queue changes wake the socket wait through the whole loop
  // and through finish_sending.
  const QueueWatch watch(queue, *wakeup);

  // next_timeout starts at the clock's epoch, and the drain_now that follows replaces it before
  // run waits on it.
  Loop loop{options, queue, request_keyframe, running, *engine, *socket, *wakeup,
            std::move(video), candidate_address, Clock::now() + options.connect_timeout, {}};
  loop.state = setup_state;
  if (auto drained = loop.drain_now(); !drained) return drained;

  const auto start = Clock::now();
  auto result = loop.run(deadline::after(start, options.session_duration));
  // What was written leaves before the stop notice. No packet waits in the pacer longer than
  // its bound, so a receiver that went silent cannot hold the end for longer; the margin covers
  // a late wake-up.
  if (result) result = loop.finish_sending(Clock::now() + config.pacing_max_wait + 50ms);

  // The stop notice goes out whether the loop succeeded or failed; only the summary line depends
  // on success.
  if (answer->session_id) {
    notify_stop(options.endpoint, *answer->session_id);
  } else {
    diagnostic("session_stop sent=false error=no_session_id");
  }
  if (!result) return result;

  // The floor in the fps division keeps the result finite when no measurable time has passed.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  diagnostic("webrtc_source_summary elapsed_s=" + three_decimals(elapsed) +
             " frames=" + std::to_string(loop.frames) + " fps=" +
             three_decimals(static_cast<double>(loop.frames) /
                            std::max(elapsed, 2.220446049250313e-16)) +
             " skipped_until_keyframe=" + std::to_string(loop.skipped_until_keyframe) +
             " peer_stats=" + std::to_string(loop.state.peer_stats) +
             " codec=h264 profile_level_id=" + hex6(options.profile_level_id) +
             " abs_capture_time_source=capture");
  return {};
}

}  // namespace webrtc_source
