#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "capture/src/graphics_capture_api.hpp"
#include "platform/x11/connection.hpp"
#include "src/bin/config.hpp"
#include "src/error.hpp"

namespace app {

// The helper's whole run: the probe, the source listing or a capture, chosen from the
// arguments after the program name. Returns when the mode's work is done.
Result<void> run(std::span<const std::string_view> arguments);

// The probe: opens the device and a test encoder, prints the probe line.
Result<void> probe();

// What a capture of `config` captures: the window with the title marker (searched for until
// `deadline`), the window with the id, the display with the id, or the display at (0, 0).
Result<graphics_capture_api::Item> choose_item(const platform::x11::Connection& connection,
                                               const Config& config,
                                               std::chrono::steady_clock::time_point deadline);

// The first capturable window whose title holds `marker`, looked for in rounds 100 ms apart
// until `deadline`; the first round runs at once.
Result<window::Window> find_window_by_title(const platform::x11::Connection& connection,
                                            std::string_view marker,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace app
