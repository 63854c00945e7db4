#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "capture/src/capture.hpp"
#include "capture/src/d3d11.hpp"
#include "capture/src/frame.hpp"
#include "capture/src/graphics_capture_api_error.hpp"
#include "capture/src/monitor.hpp"
#include "capture/src/window.hpp"
#include "platform/x11/capture_session.hpp"
#include "platform/x11/connection.hpp"
#include "src/error.hpp"

// The capture session layer: captures one display or window and hands every frame to a
// handler on the thread that started the capture.
namespace graphics_capture_api {

// Whether a session property is left as the system sets it, switched on or switched off.
enum class CursorSetting : std::uint8_t { Default = 0, Show = 1, Hide = 2 };
enum class BorderSetting : std::uint8_t { Default = 0, Show = 1, Hide = 2 };

// The pixel format value of 32-bit BGRA, the format every frame carries.
inline constexpr std::uint8_t kColorFormatB8G8R8A8UIntNormalized = 87;

using Item = std::variant<monitor::Monitor, window::Window>;

// What a whole capture is given.
template <class Flags>
struct CaptureSettings {
  Item item;
  CursorSetting cursor = CursorSetting::Show;
  BorderSetting border = BorderSetting::Default;
  std::uint8_t color_format = kColorFormatB8G8R8A8UIntNormalized;
  // The handler's construction data.
  Flags flags;
  // The X display to capture from; none takes DISPLAY from the environment.
  std::optional<std::string> display;
};

// What a handler is built from: its flags and the device shared with the session.
template <class Flags>
struct HandlerContext {
  Flags flags;
  std::shared_ptr<d3d11::Device> device;
  std::shared_ptr<d3d11::DeviceContext> device_context;
};

// Lets one frame call ask for the end of the capture; no frame is delivered after it.
class StopHandle {
 public:
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  bool is_stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stopped_{false};
};

// The calls a running capture makes into its handler, one at a time, on the capture thread.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // Once per delivered frame; an error ends the capture with "Frame handler error: ...".
  virtual Result<void> on_frame_arrived(const frame::Frame& frame, StopHandle& stop) = 0;
  // The captured item closed (also after the handler asked to stop); the capture ends.
  virtual Result<void> on_closed() = 0;
};

using HandlerFactory =
    std::function<Result<std::unique_ptr<FrameHandler>>(const d3d11::D3dDevice& device)>;

// The settings of one session, without the handler's flags.
struct SessionSettings {
  Item item;
  CursorSetting cursor = CursorSetting::Show;
  BorderSetting border = BorderSetting::Default;
  std::uint8_t color_format = kColorFormatB8G8R8A8UIntNormalized;
  std::optional<std::string> display;
};

// Runs a whole capture on the calling thread: builds the handler with `make_handler`, delivers
// frames until the handler stops or fails or the item closes, then tears everything down.
std::expected<void, capture::GraphicsCaptureApiError> start_session(const SessionSettings& settings,
                                                                    const HandlerFactory& make_handler);

// A handler type implements this: `Handler::create(HandlerContext<Flags>)` builds it
// (returning Result<std::unique_ptr<Handler>>), and the two calls of FrameHandler take frames
// and the item's end. `Handler::start(settings)` then runs a capture with it.
template <class Handler, class Flags>
class GraphicsCaptureApiHandler : public FrameHandler {
 public:
  using FlagsType = Flags;

  static std::expected<void, capture::GraphicsCaptureApiError> start(
      CaptureSettings<Flags> settings) {
    SessionSettings session{std::move(settings.item), settings.cursor, settings.border,
                            settings.color_format, std::move(settings.display)};
    auto flags = std::make_shared<std::optional<Flags>>(std::move(settings.flags));
    return start_session(
        session,
        [flags](const d3d11::D3dDevice& device) -> Result<std::unique_ptr<FrameHandler>> {
          if (!flags->has_value()) return fail("the capture handler was already created");
          HandlerContext<Flags> context{std::move(**flags), device.device, device.context};
          flags->reset();
          Result<std::unique_ptr<Handler>> handler = Handler::create(std::move(context));
          if (!handler) return std::unexpected(std::move(handler.error()));
          return std::unique_ptr<FrameHandler>(std::move(*handler));
        });
  }
};

// The state one session shares with its event callbacks.
struct SharedState {
  std::atomic<bool> halt{false};
  // At most one handler error: a later one replaces an earlier one.
  std::optional<::Error> handler_error;
};

// One capture session over the X server: the item, the device, the frame source and the
// event callbacks. Created inactive; `start_capture` marks it running; `run` is its message
// loop.
class GraphicsCaptureApi {
 public:
  static std::expected<GraphicsCaptureApi, Error> create(
      platform::x11::Connection connection, const Item& item, const d3d11::D3dDevice& device,
      CursorSetting cursor, BorderSetting border, std::uint8_t color_format);

  std::expected<void, Error> start_capture();
  // Delivers frames to `handler` until it stops or fails, or the item closes. Handler errors
  // land in `state().handler_error`; an error here is the session's own.
  std::expected<void, Error> run(FrameHandler& handler);
  // Ends the session; nothing is delivered afterwards.
  void stop_capture() &&;

  // An X server has no capture border to switch off.
  static std::expected<bool, Error> is_border_settings_supported();
  // The cursor is drawn into frames with XFIXES.
  static std::expected<bool, Error> is_cursor_settings_supported(
      const platform::x11::Connection& connection);

  SharedState& state() { return *state_; }

 private:
  GraphicsCaptureApi() = default;
  d3d11::D3dDevice device_;
  std::optional<platform::x11::CaptureSession> session_;
  std::unique_ptr<SharedState> state_;
  platform::x11::Size last_size_;
  std::uint8_t color_format_ = kColorFormatB8G8R8A8UIntNormalized;
  bool active_ = false;
};

}  // namespace graphics_capture_api
