// Control lines arrive from the browser, the sender's standard input and the helper's standard
// input. Whatever parses must format to a line that parses back to the same command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "src/control_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed =
      window_share::parse_control_command(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  if (const auto* crop = std::get_if<window_share::Crop>(&*parsed)) {
    if (crop->width < window_share::kMinCropSide || crop->width > window_share::kMaxCropSide ||
        crop->height < window_share::kMinCropSide || crop->height > window_share::kMaxCropSide) {
      std::abort();
    }
  }
  const std::string text = window_share::format_control_command(*parsed);
  if (window_share::parse_control_command(text) != parsed) std::abort();
  if (window_share::parse_control_command(text + "\r\n") != parsed) std::abort();
  return 0;
}
