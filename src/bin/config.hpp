#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "src/error.hpp"

namespace app {

// The values the control reader changes while a capture runs. They exist before the options are
// read, so a command that arrives early still reaches the first frame.
struct SharedControls {
  std::shared_ptr<std::atomic<bool>> keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  // Content width in the upper 32 bits, height in the lower; 0 means no content size.
  std::shared_ptr<std::atomic<std::uint64_t>> content_size =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
};

constexpr std::uint64_t pack_content_size(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::uint64_t>(width) << 32 | height;
}

using Seconds = std::chrono::duration<std::uint64_t>;

// The parsed command line of a capture.
struct Config {
  std::optional<std::uint64_t> display_id;
  std::optional<std::uint64_t> window_id;
  std::optional<std::string> window_title;
  Seconds duration{60};
  SharedControls controls;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 8000000;
};

// The option reader met "--list-sources": the listing runs now and nothing behind it is read.
struct ListSources {};

// Reads the arguments after the program name into a Config and checks them.
Result<std::variant<Config, ListSources>> read_options(std::span<const std::string_view> arguments,
                                                       SharedControls controls);

}  // namespace app
