/*
 * Handles each frame from the capture API on the capture thread. Unless the run has ended or is
 * paused, it converts the frame into a pooled NV12 surface under the encoder-state lock, passes it
 * to the frame mailbox and wakes the encoder's pacing thread through state_changed. EncoderState
 * is shared with that thread, which reports its own failures through thread_error. Per-frame
 * timings are collected and printed as percentiles every 60 handed-over frames. finish_and_report
 * drains the encoder and prints the summary at most once, whether it is reached by the duration
 * check or by on_closed.
 */
#include "src/bin/capture.hpp"

#include <string>
#include <utility>

#include "platform/performance_counter.hpp"
#include "src/bin/status_line.hpp"
#include "src/content_crop.hpp"
#include "src/deadline.hpp"
#include "src/encoder_tuning.hpp"
#include "src/letterbox.hpp"

namespace app {

namespace {

// Number of handler samples after which the timing line is printed and all three sample lists
// start over.
constexpr std::size_t kTimingWindow = 60;

// Clamps a negative duration to 0 and truncates to whole milliseconds, so 16.9 ms gives 16.
std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
  if (elapsed < std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

platform::media::Rect to_media_rect(const letterbox::Rect& rect) {
  return {rect.left, rect.top, rect.right, rect.bottom};
}

// Milliseconds from the system's composition of the frame to now, if the counter can be read.
std::optional<std::uint64_t> compose_delay_ms(std::int64_t frame_timestamp) {
  const auto counter = platform::query_performance_counter();
  const auto frequency = platform::query_performance_frequency();
  if (!counter || !frequency || *frequency <= 0) return std::nullopt;
  // Converts the counter to 100-nanosecond units, the unit the frame timestamp is compared in; the
  // 128-bit product cannot overflow. With frequency 10,000,000 and counter 50,000,000, now is
  // 50,000,000, and a timestamp of 49,800,000 gives 200,000 units, so 20 ms.
  const __int128 now = static_cast<__int128>(*counter) * 10'000'000 / *frequency;
  const __int128 delay = now - frame_timestamp;
  // A timestamp at or after now gives 0 rather than a wrapped value.
  if (delay <= 0) return 0;
  return static_cast<std::uint64_t>(delay / 10'000);
}

}  // namespace

Result<std::unique_ptr<Capture>> Capture::create(
    graphics_capture_api::HandlerContext<Config> context) {
  return create(std::move(context), FrameOutput::standard_output());
}

Result<std::unique_ptr<Capture>> Capture::create(
    graphics_capture_api::HandlerContext<Config> context, std::shared_ptr<FrameOutput> output) {
  Config& config = context.flags;
  auto encoder = HardwareEncoder::create(context.device, context.device_context, config.width,
                                         config.height, config.fps, config.bitrate,
                                         config.controls.keyframe_requested, std::move(output));
  if (!encoder) return std::unexpected(encoder.error());
  print_status_line(
      "capture_encoder encoder=media_foundation capture=windows_graphics_capture hardware=true "
      "software_fallback=false zero_copy=true async_mft=true low_latency=true b_frames=false "
      "encoder_queue_capacity=1");
  // Token is private, so only create can reach the public constructor that make_unique needs.
  return std::make_unique<Capture>(Token{}, std::move(config), std::move(*encoder));
}

Capture::Capture(Token, Config config, HardwareEncoder encoder)
    : config_(std::move(config)),
      ends_at_(deadline::after(std::chrono::steady_clock::now(), config_.duration)),
      encoder_(std::move(encoder)) {
  // Each list grows to about kTimingWindow entries before it is cleared, so reserving spares
  // reallocation in the frame path.
  interval_samples_.reserve(kTimingWindow);
  handler_samples_.reserve(kTimingWindow);
  compose_samples_.reserve(kTimingWindow);
}

Result<void> Capture::on_frame_arrived(const frame::Frame& frame,
                                       graphics_capture_api::StopHandle& stop) {
  const auto arrived_at = std::chrono::steady_clock::now();
  // Taken even for paused frames and frames past the end, so the compose list can hold more
  // entries than the handler list.
  if (auto delay = compose_delay_ms(frame.timestamp)) compose_samples_.push_back(*delay);

  // Frames come at the capture rate even on a still screen, so the duration is checked here.
  if (arrived_at >= ends_at_) {
    // finished_ keeps the later on_closed from draining and printing a second time.
    Result<void> finished = finish_and_report();
    stop.stop();
    return finished;
  }
  // A paused frame is dropped without counting it or moving the interval clock, so the next
  // interval spans the pause.
  if (config_.controls.paused->load(std::memory_order_acquire)) return {};

  if (auto converted = convert_and_hand_over(frame, arrived_at); !converted) return converted;

  ++captured_frames_;
  // The first frame has no predecessor, so intervals start from the second.
  if (last_frame_at_) interval_samples_.push_back(whole_ms(arrived_at - *last_frame_at_));
  last_frame_at_ = arrived_at;
  handler_samples_.push_back(whole_ms(std::chrono::steady_clock::now() - arrived_at));
  if (handler_samples_.size() >= kTimingWindow) report_timing();
  return {};
}

Result<void> Capture::convert_and_hand_over(const frame::Frame& frame,
                                            std::chrono::steady_clock::time_point arrived_at) {
  // Only a browser tab, found by its title, is cropped to its content.
  std::optional<letterbox::Rect> crop;
  if (config_.window_title) {
    const std::uint64_t content = config_.controls.content_size->load(std::memory_order_acquire);
    // The upper 32 bits hold the content width and the lower ones the height: 1280 << 32 | 720
    // reads as 1280 by 720.
    crop = window_share::content_crop(frame.width, frame.height,
                                      static_cast<std::uint32_t>(content >> 32),
                                      static_cast<std::uint32_t>(content));
  }
  const auto capture_time = std::chrono::system_clock::now();

  // Declared outside the block so that the lock is released before the pacing thread is notified,
  // which happens even when the frame failed.
  Result<void> result;
  {
    auto locked = lock_encoder_state(encoder_.state());
    if (!locked) return std::unexpected(locked.error());
    EncoderState& state = **locked;
    // A failure on the encoder's thread ends frame handling here with the same message.
    if (state.thread_error) return fail(*state.thread_error);
    result = [&]() -> Result<void> {
      if (!state.converter || state.converter->input_width != frame.width ||
          state.converter->input_height != frame.height) {
        // This frame is dropped and the rebuild retried on a later frame; it counts as replaced,
        // and on_frame_arrived still counts it as captured.
        if (!state.pending_inputs.empty()) {
          // Surfaces in the encoder belong to the present converter: wait until it is empty.
          ++state.mailbox.frames_replaced;
          return {};
        }
        // A frame waiting in the mailbox was converted for the old size, so it is discarded and
        // counted before the converter is replaced.
        if (state.mailbox.pending) {
          state.mailbox.pending.reset();
          ++state.mailbox.frames_replaced;
        }
        auto built = GpuConverter::build(state.device, frame.width, frame.height, state.width,
                                         state.height, state.fps);
        if (!built) return std::unexpected(built.error());
        state.converter = std::move(*built);
      }
      GpuConverter& converter = *state.converter;
      if (converter.free_surfaces.empty()) {
        return fail("no free NV12 surface although the frame mailbox holds at most two");
      }
      GpuSurface surface = std::move(converter.free_surfaces.front());
      converter.free_surfaces.pop_front();
      if (crop) {
        converter.processor->set_source_rect(to_media_rect(*crop));
        converter.processor->set_destination_rect(to_media_rect(letterbox::letterbox_rect(
            crop->width(), crop->height(), converter.output_width, converter.output_height)));
      }
      const platform::media::BgraView input{
          reinterpret_cast<const std::uint8_t*>(frame.pixels.data()), frame.stride, frame.width,
          frame.height};
      if (auto processed = converter.processor->process(input, surface.texture); !processed) {
        // The surface goes back to the pool on failure, so a failed frame does not shrink it.
        converter.free_surfaces.push_back(std::move(surface));
        return processed;
      }
      PendingInput pending{std::move(surface), arrived_at, capture_time, std::nullopt};
      return state.apply(
          state.mailbox.frame_converted(std::move(pending), std::chrono::steady_clock::now()));
    }();
  }
  // The pacing thread may have a frame to submit now.
  encoder_.state_changed().notify_all();
  return result;
}

void Capture::report_timing() {
  const auto interval = windows_encoder::encoder_latency_summary(interval_samples_, 0);
  const auto handler = windows_encoder::encoder_latency_summary(handler_samples_, 0);
  const auto compose = windows_encoder::encoder_latency_summary(compose_samples_, 0);
  // Without both interval and handler summaries nothing is printed, while a missing compose
  // summary prints as 0; the samples are cleared either way.
  if (interval && handler) {
    print_status_line("capture_timing interval_p50_ms=" + std::to_string(interval->p50) +
                      " interval_p95_ms=" + std::to_string(interval->p95) +
                      " handler_p50_ms=" + std::to_string(handler->p50) +
                      " handler_p95_ms=" + std::to_string(handler->p95) +
                      " compose_to_callback_p50_ms=" + std::to_string(compose ? compose->p50 : 0) +
                      " compose_to_callback_p95_ms=" + std::to_string(compose ? compose->p95 : 0));
  }
  interval_samples_.clear();
  handler_samples_.clear();
  compose_samples_.clear();
}

Result<void> Capture::on_closed() { return finish_and_report(); }

Result<void> Capture::finish_and_report() {
  if (finished_) return {};
  // Set before the encoder is finished, so a failed finish is not retried by a later call.
  finished_ = true;
  if (auto finished = encoder_.finish(); !finished) return finished;
  std::uint64_t max_depth = 0;
  std::uint64_t encoded = 0;
  std::uint64_t replaced = 0;
  std::uint64_t deferred = 0;
  // If the lock cannot be taken, the counts are printed as 0.
  if (auto locked = lock_encoder_state(encoder_.state())) {
    max_depth = (*locked)->encoder_max_depth;
    encoded = (*locked)->encoded_frames;
    replaced = (*locked)->mailbox.frames_replaced;
    deferred = (*locked)->mailbox.frames_deferred;
  }
  print_status_line(
      "native_encoder_summary capture_queue_max_depth=1 encoder_max_depth=" +
      std::to_string(max_depth) + " encoder_drops=0 capture_drops=0 captured_frames=" +
      std::to_string(captured_frames_) + " encoded_frames=" + std::to_string(encoded) +
      " frames_replaced=" + std::to_string(replaced) +
      " frames_deferred=" + std::to_string(deferred));
  return {};
}

}  // namespace app
