/*
 * Drives the output side of the encoder. run_encoder_events waits for each transform event and,
 * under the encoder-state lock, either lets the mailbox act on an input request or fetches a
 * finished frame. fetch_output pairs each output sample with the oldest pending input to time it,
 * returns that input's surface to the pool and lets the mailbox move a waiting frame in. After the
 * lock is released, EncoderOutput prints the frame's latency, adds summary lines every 30 frames
 * and writes the frame to the shared output. The loop ends once finishing is set and either no
 * inputs are pending or the drain has completed.
 */
#include "src/bin/encoder_events.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "src/bin/status_line.hpp"
#include "src/encoder_tuning.hpp"
#include "src/frame_stream.hpp"

namespace app {

namespace {

using platform::media::MediaEventType;
using platform::media::OutputSample;
using platform::media::ProcessOutput;

// Number of frames each set of summary lines covers; the sample vectors are cleared after every
// summary.
constexpr std::size_t kSummaryWindow = 30;
// Floor in bytes for the output buffer size taken after a stream change, applied even when the
// transform asks for less.
constexpr std::uint32_t kMinOutputBuffer = 1048576;

// One encoded frame on its way to standard output.
struct OutputFrame {
  std::vector<std::uint8_t> payload;
  WallTime capture_time;
  bool keyframe = false;
  // Time from arrival to output. It is split into mailbox_wait_ms and transform_ms, each rounded
  // down separately.
  std::uint64_t total_ms = 0;
  std::uint64_t mailbox_wait_ms = 0;
  std::uint64_t transform_ms = 0;
};

// Counters read under the lock for the summary lines.
struct Counters {
  std::uint64_t encoded_frames = 0;
  std::uint64_t encoder_max_depth = 0;
  std::uint64_t frames_replaced = 0;
  std::uint64_t frames_deferred = 0;
};

std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
  if (elapsed < std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Keeps the per-frame timings between summaries. It is a local of the event loop, so its vectors
// are used without the state lock.
struct EncoderOutput {
  std::shared_ptr<FrameOutput> output;
  std::vector<std::uint64_t> latency_samples;
  std::vector<std::uint64_t> mailbox_wait_samples;
  std::vector<std::uint64_t> mft_samples;

  explicit EncoderOutput(std::shared_ptr<FrameOutput> out) : output(std::move(out)) {
    latency_samples.reserve(kSummaryWindow);
    mailbox_wait_samples.reserve(kSummaryWindow);
    mft_samples.reserve(kSummaryWindow);
  }

  Result<void> report_and_write(const OutputFrame& frame, const Counters& counters) {
    print_status_line("encode_latency_ms=" + std::to_string(frame.total_ms));
    latency_samples.push_back(frame.total_ms);
    mailbox_wait_samples.push_back(frame.mailbox_wait_ms);
    mft_samples.push_back(frame.transform_ms);
    // With 30 samples gathered, the summary lines are printed and all three vectors start again
    // empty.
    if (latency_samples.size() >= kSummaryWindow) {
      if (auto total = windows_encoder::encoder_latency_summary(latency_samples,
                                                                counters.encoder_max_depth)) {
        print_status_line(windows_encoder::format_encoder_latency_summary(*total));
      }
      print_status_line("frame_mailbox encoded_frames=" + std::to_string(counters.encoded_frames) +
                        " frames_replaced=" + std::to_string(counters.frames_replaced) +
                        " frames_deferred=" + std::to_string(counters.frames_deferred));
      const auto wait = windows_encoder::encoder_latency_summary(mailbox_wait_samples, 0);
      const auto mft = windows_encoder::encoder_latency_summary(mft_samples, 0);
      print_status_line("latency_breakdown mailbox_wait_p50_ms=" + std::to_string(wait->p50) +
                        " mailbox_wait_p95_ms=" + std::to_string(wait->p95) + " mft_p50_ms=" +
                        std::to_string(mft->p50) + " mft_p95_ms=" + std::to_string(mft->p95));
      latency_samples.clear();
      mailbox_wait_samples.clear();
      mft_samples.clear();
    }
    // Write and flush both happen while the output lock is held.
    auto locked = output->lock();
    if (auto written = windows_encoder::write_frame(locked.writer, frame.capture_time,
                                                    frame.keyframe, frame.payload);
        !written) {
      return written;
    }
    return locked.writer.flush();
  }
};

// Fetches the output that a have_output event announced; none when there is no frame for it.
Result<std::optional<OutputFrame>> fetch_output(EncoderState& state) {
  std::optional<OutputSample> buffer;
  // When the transform does not supply its own samples, an empty buffer of the negotiated size is
  // handed in.
  if (!state.provides_samples) buffer = OutputSample::with_buffer(state.output_buffer_size);
  auto produced = state.transform->process_output(std::move(buffer));
  if (!produced) return std::unexpected(produced.error());
  switch (produced->status) {
    // No output is ready for this event, so there is no frame.
    case ProcessOutput::Status::need_more_input:
      return std::nullopt;
    // On a stream change, the first available output type is set and the buffer size and sample
    // ownership are read again. The event yields no frame.
    case ProcessOutput::Status::stream_change: {
      auto type = state.transform->output_available_type(0);
      if (!type) return std::unexpected(type.error());
      if (auto set = state.transform->set_output_type(*type); !set) {
        return std::unexpected(set.error());
      }
      auto info = state.transform->output_stream_info();
      if (!info) return std::unexpected(info.error());
      state.output_buffer_size = std::max(info->buffer_size, kMinOutputBuffer);
      state.provides_samples = info->provides_samples;
      print_status_line("encoder_output_renegotiated reason=stream_change");
      return std::nullopt;
    }
    case ProcessOutput::Status::sample:
      break;
  }
  if (!produced->sample) return fail("encoder returned no output sample");
  OutputSample& sample = *produced->sample;
  // A missing clean_point or a zero value counts as not a keyframe.
  const bool keyframe = sample.clean_point && *sample.clean_point != 0;
  const std::vector<std::uint8_t> bytes = std::move(sample.data);
  const auto now = std::chrono::steady_clock::now();
  // Outputs are paired with inputs in submission order, so an output with nothing pending is an
  // error.
  if (state.pending_inputs.empty()) return fail("encoder produced an untracked frame");
  PendingInput input = std::move(state.pending_inputs.front());
  state.pending_inputs.pop_front();
  // An input without submitted_at counts zero mailbox wait. Example: arrived at 0 ms, submitted at
  // 5 ms, output at 12 ms gives wait 5, transform 7 and total 12.
  const MonotonicTime submitted_at = input.submitted_at.value_or(input.arrived_at);
  OutputFrame frame;
  frame.capture_time = input.capture_time;
  frame.keyframe = keyframe;
  frame.mailbox_wait_ms = whole_ms(submitted_at - input.arrived_at);
  frame.transform_ms = whole_ms(now - submitted_at);
  frame.total_ms = whole_ms(now - input.arrived_at);
  // The input's surface goes back to the converter's pool. This fails if the converter is gone.
  if (auto back = state.recycle(std::move(input.surface)); !back) {
    return std::unexpected(back.error());
  }
  // The frame left the transform, so the waiting frame may take its place at once.
  if (auto applied = state.apply(state.mailbox.output_produced(std::chrono::steady_clock::now()));
      !applied) {
    return std::unexpected(applied.error());
  }
  // The conversion runs while the state lock is still held; only the write waits for its release.
  auto payload = annex_b_payload(bytes);
  if (!payload) return std::unexpected(payload.error());
  frame.payload = std::move(*payload);
  return frame;
}

}  // namespace

// Output that already begins with a 3- or 4-byte start code is copied unchanged. Anything else is
// read as a series of units, each a big-endian 4-byte length followed by that many bytes.
Result<std::vector<std::uint8_t>> annex_b_payload(std::span<const std::uint8_t> bytes) {
  const auto starts_with = [&](std::initializer_list<std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
  };
  if (starts_with({0, 0, 1}) || starts_with({0, 0, 0, 1})) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  if (bytes.size() < 4) return fail("invalid H.264 output");
  std::vector<std::uint8_t> payload;
  payload.reserve(bytes.size() + 32);
  std::size_t p = 0;
  while (p + 4 <= bytes.size()) {
    // Example: the bytes 00 00 00 05 followed by five bytes give length 5 and emit 00 00 00 01
    // followed by those five bytes.
    const std::size_t length = std::size_t{bytes[p]} << 24 | std::size_t{bytes[p + 1]} << 16 |
                               std::size_t{bytes[p + 2]} << 8 | std::size_t{bytes[p + 3]};
    // A zero length, or one that runs past the end, fails. The loop condition keeps p + 4 within
    // the size, so the subtraction cannot underflow.
    if (length == 0 || length > bytes.size() - p - 4) {
      return fail("invalid length-prefixed H.264 output");
    }
    payload.insert(payload.end(), {0, 0, 0, 1});
    payload.insert(payload.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p + 4),
                   bytes.begin() + static_cast<std::ptrdiff_t>(p + 4 + length));
    p += 4 + length;
  }
  // One to three leftover bytes that cannot hold a length fail.
  if (p != bytes.size()) return fail("invalid H.264 output");
  return payload;
}

Result<void> run_encoder_events(SharedEncoderState& shared, std::condition_variable& state_changed,
                                std::shared_ptr<platform::media::MediaEventQueue> events,
                                std::shared_ptr<FrameOutput> output) {
  EncoderOutput out(std::move(output));
  for (;;) {
    // The wait runs without the lock, so the other threads go on meanwhile.
    auto event = events->get_event();
    if (!event) return std::unexpected(event.error());
    if (!event->status) return std::unexpected(event->status.error());
    // drain_complete sets drained under its own lock before the event goes through the common
    // handling below.
    if (event->type == MediaEventType::drain_complete) {
      auto locked = lock_encoder_state(shared);
      if (!locked) return std::unexpected(locked.error());
      (*locked)->drained = true;
    }
    std::optional<OutputFrame> frame;
    Counters counters;
    bool ends = false;
    {
      auto locked = lock_encoder_state(shared);
      if (!locked) return std::unexpected(locked.error());
      EncoderState& state = **locked;
      if (event->type == MediaEventType::need_input) {
        // An input request lets the mailbox submit a waiting frame, if it holds one.
        auto applied = state.apply(state.mailbox.input_requested(std::chrono::steady_clock::now()));
        if (!applied) return applied;
      } else if (event->type == MediaEventType::have_output) {
        auto fetched = fetch_output(state);
        if (!fetched) return std::unexpected(fetched.error());
        frame = std::move(*fetched);
      }
      // The counters are copied while the lock is held, so the later write reports one consistent
      // snapshot.
      counters = {state.encoded_frames, state.encoder_max_depth, state.mailbox.frames_replaced,
                  state.mailbox.frames_deferred};
      // Example: finishing with two frames still in flight keeps the loop running until both
      // outputs arrive or drain_complete comes.
      ends = state.finishing && (state.pending_inputs.empty() || state.drained);
    }
    // The waiters are woken after every event of any type, so they check the state again each
    // time.
    state_changed.notify_all();
    // Standard output is written only after the state's lock is let go.
    if (frame) {
      if (auto written = out.report_and_write(*frame, counters); !written) return written;
    }
    if (ends) return {};
  }
}

}  // namespace app
