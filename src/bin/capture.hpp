#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/src/frame.hpp"
#include "capture/src/graphics_capture_api.hpp"
#include "src/bin/config.hpp"
#include "src/bin/frame_output.hpp"
#include "src/bin/hardware_encoder.hpp"
#include "src/error.hpp"

namespace app {

// The helper's capture handler: takes each captured frame (or drops it while paused), crops a
// browser tab to its content, converts it to a pooled NV12 surface with black borders and hands
// it to the frame mailbox. It ends the capture once the duration has passed and prints the
// summary line.
class Capture final : public graphics_capture_api::GraphicsCaptureApiHandler<Capture, Config> {
 public:
  static Result<std::unique_ptr<Capture>> create(
      graphics_capture_api::HandlerContext<Config> context);
  // The same with the encoded frames sent to `output` instead of standard output.
  static Result<std::unique_ptr<Capture>> create(
      graphics_capture_api::HandlerContext<Config> context, std::shared_ptr<FrameOutput> output);

  Result<void> on_frame_arrived(const frame::Frame& frame,
                                graphics_capture_api::StopHandle& stop) override;
  Result<void> on_closed() override;
  // Drains the encoder and prints the summary line, once.
  Result<void> finish_and_report();

  std::uint64_t captured_frames() const { return captured_frames_; }
  HardwareEncoder& encoder() { return encoder_; }

 private:
  struct Token {};

 public:
  Capture(Token, Config config, HardwareEncoder encoder);

 private:
  // Converts the frame and hands it to the mailbox, under the encoder-state lock.
  Result<void> convert_and_hand_over(const frame::Frame& frame,
                                     std::chrono::steady_clock::time_point arrived_at);
  void report_timing();

  Config config_;
  std::vector<std::uint64_t> interval_samples_;
  std::vector<std::uint64_t> handler_samples_;
  std::vector<std::uint64_t> compose_samples_;
  // When the configured duration has passed; never, for one too long to represent.
  std::chrono::steady_clock::time_point ends_at_;
  std::optional<std::chrono::steady_clock::time_point> last_frame_at_;
  HardwareEncoder encoder_;
  std::uint64_t captured_frames_ = 0;
  bool finished_ = false;
};

}  // namespace app
