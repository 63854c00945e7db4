#include "src/bin/app.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include "src/bin/capture_start.hpp"
#include "src/bin/control_reader.hpp"
#include "src/bin/list_sources.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProbeLine =
    "capture_encoder encoder=media_foundation capture=windows_graphics_capture hardware=true "
    "software_fallback=false zero_copy=true async_mft=true low_latency=true b_frames=false\n";

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A helper that grabs the screen must not outlive the process that started it. The parent may
// have ended before the death signal was armed, so check it is still there afterwards.
Result<void> die_with_parent(pid_t parent_at_start) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    return fail("cannot tie the helper to the process that started it");
  }
  if (::getppid() != parent_at_start) return fail("the process that started the helper has ended");
  return {};
}

Result<void> capture(Config config) {
  start_control_reader(config.controls);

  auto border_supported = graphics_capture_api::GraphicsCaptureApi::is_border_settings_supported();
  if (!border_supported) return fail(border_supported.error().message());
  print_line(std::string("capture_border hidden=") + (*border_supported ? "true" : "false") + "\n");

  // The capture runs on a connection of its own; this one only finds the item.
  Result<graphics_capture_api::Item> item = [&]() -> Result<graphics_capture_api::Item> {
    auto connection = platform::x11::Connection::open();
    if (!connection) return std::unexpected(connection.error());
    return choose_item(*connection, config, std::chrono::steady_clock::now() + 5s);
  }();
  if (!item) return std::unexpected(item.error());

  graphics_capture_api::CaptureSettings<Config> settings{
      .item = std::move(*item),
      .cursor = graphics_capture_api::CursorSetting::Show,
      .border = *border_supported ? graphics_capture_api::BorderSetting::Hide
                                  : graphics_capture_api::BorderSetting::Default,
      .color_format = graphics_capture_api::kColorFormatB8G8R8A8UIntNormalized,
      .flags = {},
      .display = std::nullopt,
  };
  settings.flags = std::move(config);
  return start_capture(std::move(settings));
}

}  // namespace

Result<void> probe() {
  // Unlike the capture's device, the probe's has video support.
  auto device = d3d11::create_d3d_device(true);
  if (!device) return fail(device.error().message());
  return open_probe_encoder(*device, [] { print_line(kProbeLine); });
}

Result<window::Window> find_window_by_title(const platform::x11::Connection& connection,
                                            std::string_view marker,
                                            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // A round that cannot list the windows or read a title counts as finding nothing.
    if (auto windows = window::Window::enumerate(connection)) {
      for (const window::Window& candidate : *windows) {
        auto title = candidate.title(connection);
        if (!title) break;
        if (title->find(marker) != std::string::npos) return candidate;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("shared tab window not found (title marker)");
    }
    std::this_thread::sleep_for(100ms);
  }
}

Result<graphics_capture_api::Item> choose_item(const platform::x11::Connection& connection,
                                               const Config& config,
                                               std::chrono::steady_clock::time_point deadline) {
  if (config.window_title) {
    auto found = find_window_by_title(connection, *config.window_title, deadline);
    if (!found) return std::unexpected(found.error());
    print_line("capture_window found=true title_match=marker\n");
    return *found;
  }
  if (config.window_id) {
    // Window ids are 32-bit on X; a larger number names no window.
    const window::Window target(static_cast<platform::x11::WindowId>(*config.window_id));
    if (*config.window_id > UINT32_MAX || !target.is_valid(connection)) {
      return fail("window not found (id)");
    }
    return target;
  }
  auto display = config.display_id
                     ? monitor::Monitor::from_index(connection, *config.display_id)
                     : monitor::Monitor::from_point(connection, 0, 0);
  if (!display) return fail(display.error().message());
  return *display;
}

Result<void> run(std::span<const std::string_view> arguments) {
  const pid_t parent = ::getppid();

  if (arguments.size() == 1 &&
      (arguments[0] == "--preflight" || arguments[0] == "--request-permission")) {
    return probe();
  }

  // The shared values exist before the options are read, so early control lines are kept.
  SharedControls controls;
  auto options = read_options(arguments, controls);
  if (!options) return std::unexpected(options.error());
  if (std::holds_alternative<ListSources>(*options)) return list_sources();

  if (auto tied = die_with_parent(parent); !tied) return tied;
  return capture(std::move(std::get<Config>(*options)));
}

}  // namespace app
