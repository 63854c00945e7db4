/*
 * Runs one capture over an X server connection on the calling thread. start_session opens the
 * connection and a device, builds the handler through the factory and checks that the item exists.
 * It then creates a GraphicsCaptureApi, marks it started and blocks in its session loop. The
 * session calls EventHandlers for each grabbed frame and on close, and EventHandlers wraps each
 * frame into a frame::Frame for the handler. SharedState links the two sides: halt stops delivery
 * once the handler fails, asks to stop, or the item closes, and handler_error carries the
 * handler's failure back to start_session, which reports it only when the session itself ended
 * without error.
 */
#include "capture/src/graphics_capture_api.hpp"

#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"

namespace graphics_capture_api {
namespace {

using capture::GraphicsCaptureApiError;

// The X server's name for what is captured, once it is known to exist.
std::optional<platform::x11::CaptureItem> to_capture_item(
    const platform::x11::Connection& connection, const Item& item) {
  // A display counts only if its position is in the monitor list as it is now; a failed listing
  // also gives nullopt.
  if (const auto* display = std::get_if<monitor::Monitor>(&item)) {
    auto monitors = platform::x11::list_monitors(connection);
    if (!monitors || !platform::x11::monitor_at(*monitors, display->position())) return std::nullopt;
    return platform::x11::DisplayItem{display->position()};
  }
  // The variant has two alternatives, so past the monitor branch this std::get cannot throw.
  const window::Window& target = std::get<window::Window>(item);
  if (!platform::x11::describe_window(connection, target.handle())) return std::nullopt;
  return platform::x11::WindowItem{target.handle()};
}

// Counts ticks of 1/10,000,000 s, that is 100 ns. For example, 1.5 s since the clock's epoch gives
// 15,000,000; a finer remainder is cut off, so 250 ns gives 2.
std::int64_t hundred_nanoseconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
             at.time_since_epoch())
      .count();
}

// The frame-arrived and closed callbacks of one session.
class EventHandlers final : public platform::x11::FrameHandler {
 public:
  // last_size_ starts at the item size the session reported at creation, so a first frame of that
  // same size is delivered rather than treated as a resize.
  EventHandlers(graphics_capture_api::FrameHandler& handler, SharedState& state, const d3d11::D3dDevice& device,
                platform::x11::Size item_size, std::uint8_t color_format)
      : handler_(handler), state_(state), device_(device), last_size_(item_size),
        color_format_(color_format) {}

  platform::x11::Next on_frame(const platform::x11::Frame& grabbed) override {
    // Frames still arriving after a stop cost nothing.
    if (state_.halt.load(std::memory_order_acquire)) return platform::x11::Next::Stop;
    // Empty frames are skipped without touching last_size_, so they never count as a resize.
    if (grabbed.size.width == 0 || grabbed.size.height == 0) return platform::x11::Next::Continue;
    // Example: item 800x600, a 1024x768 frame arrives; it is recorded and dropped, and the next
    // 1024x768 frame is delivered.
    if (grabbed.size != last_size_) {
      // The first frame of a new size only resizes the frame source; the next ones are delivered.
      last_size_ = grabbed.size;
      return platform::x11::Next::Continue;
    }

    frame::Frame frame;
    frame.device = device_.device.get();
    frame.device_context = device_.context.get();
    // The span points into the grabbed buffer, so the handler may read it only during this call.
    frame.pixels = grabbed.pixels;
    frame.stride = grabbed.stride;
    frame.width = grabbed.size.width;
    frame.height = grabbed.size.height;
    frame.timestamp = hundred_nanoseconds(grabbed.captured_at);
    frame.color_format = color_format_;
    // A fresh StopHandle per frame means a stop request counts only for the frame on which it is
    // made.
    StopHandle stop;
    Result<void> handled = handler_.on_frame_arrived(frame, stop);
    // A later handler error overwrites an earlier one in the shared state.
    if (!handled) state_.handler_error = std::move(handled.error());
    if (!handled || stop.is_stopped()) {
      // Setting halt makes any frame the session still hands over return Stop at the first check.
      state_.halt.store(true, std::memory_order_release);
      return platform::x11::Next::Stop;
    }
    return platform::x11::Next::Continue;
  }

  void on_closed() override {
    // halt is set before the handler runs, so frames arriving during or after the close are
    // dropped.
    state_.halt.store(true, std::memory_order_release);
    Result<void> handled = handler_.on_closed();
    if (!handled) state_.handler_error = std::move(handled.error());
  }

 private:
  // Both references point at objects owned by the caller of run; events is local to run, so they
  // outlive it.
  graphics_capture_api::FrameHandler& handler_;
  SharedState& state_;
  const d3d11::D3dDevice& device_;
  platform::x11::Size last_size_;
  std::uint8_t color_format_;
};

}  // namespace

// Always false, so create fails with border_config_unsupported for any border setting other than
// Default.
std::expected<bool, Error> GraphicsCaptureApi::is_border_settings_supported() { return false; }

std::expected<bool, Error> GraphicsCaptureApi::is_cursor_settings_supported(
    const platform::x11::Connection& connection) {
  // Never returns an error; the answer is whether the connection has XFIXES.
  return connection.extensions().xfixes;
}

std::expected<GraphicsCaptureApi, Error> GraphicsCaptureApi::create(
    platform::x11::Connection connection, const Item& item, const d3d11::D3dDevice& device,
    CursorSetting cursor, BorderSetting border, std::uint8_t color_format) {
  // Checks run in the order cursor, border, item, then opening the session; the first failure is
  // returned.
  if (cursor != CursorSetting::Default) {
    auto supported = is_cursor_settings_supported(connection);
    if (!supported) return std::unexpected(supported.error());
    if (!*supported) return std::unexpected(Error::cursor_config_unsupported());
  }
  if (border != BorderSetting::Default) {
    auto supported = is_border_settings_supported();
    if (!supported) return std::unexpected(supported.error());
    if (!*supported) return std::unexpected(Error::border_config_unsupported());
  }
  std::optional<platform::x11::CaptureItem> target = to_capture_item(connection, item);
  if (!target) return std::unexpected(Error::windows_error("the captured item is gone"));

  platform::x11::CaptureOptions options;
  // By default the cursor is drawn in where the server can hand it out.
  options.cursor = cursor == CursorSetting::Show ||
                   (cursor == CursorSetting::Default && connection.extensions().xfixes);
  // The connection moves into the session here, which is why the cursor option is computed from it
  // beforehand.
  auto session = platform::x11::CaptureSession::open(std::move(connection), *target, options);
  if (!session) return std::unexpected(Error::windows_error(session.error().message));

  GraphicsCaptureApi api;
  api.device_ = device;
  api.last_size_ = session->item_size();
  api.session_.emplace(std::move(*session));
  // SharedState lives on the heap so its address survives moves of api, since EventHandlers keeps
  // a reference to it.
  api.state_ = std::make_unique<SharedState>();
  api.color_format_ = color_format;
  return api;
}

std::expected<void, Error> GraphicsCaptureApi::start_capture() {
  // Only flips a flag; a second call fails with already_started.
  if (active_) return std::unexpected(Error::already_started());
  active_ = true;
  return {};
}

std::expected<void, Error> GraphicsCaptureApi::run(FrameHandler& handler) {
  // After stop_capture has reset the session, run returns success without delivering anything.
  if (!session_) return {};
  EventHandlers events(handler, *state_, device_, last_size_, color_format_);
  auto ended = session_->run(events);
  // A session failure keeps only its message text, wrapped as a windows_error.
  if (!ended) return std::unexpected(Error::windows_error(ended.error().message));
  return {};
}

// Rvalue-qualified, so callers write std::move(api).stop_capture(); state_ remains, so state() is
// still usable afterwards.
void GraphicsCaptureApi::stop_capture() && {
  state_->halt.store(true, std::memory_order_release);
  session_.reset();
}

std::expected<void, GraphicsCaptureApiError> start_session(const SessionSettings& settings,
                                                           const HandlerFactory& make_handler) {
  // The capture thread's message loop runs on its own X connection.
  auto connection = platform::x11::Connection::open(settings.display);
  // A connection that cannot be opened is reported as FailedToCreateDispatcherQueueController.
  if (!connection) {
    return std::unexpected(
        GraphicsCaptureApiError::of(GraphicsCaptureApiError::Kind::FailedToCreateDispatcherQueueController));
  }
  auto device = d3d11::create_d3d_device();
  if (!device) return std::unexpected(GraphicsCaptureApiError::directx_error(device.error()));

  // The handler is built before the item check, so the factory runs even when the item turns out
  // to be gone.
  Result<std::unique_ptr<FrameHandler>> handler = make_handler(*device);
  if (!handler) return std::unexpected(GraphicsCaptureApiError::new_handler_error(handler.error()));
  // A successful factory that returns a null pointer is turned into a handler error.
  if (!*handler) {
    return std::unexpected(GraphicsCaptureApiError::new_handler_error(::Error{"no handler", {}}));
  }

  // Checked here first to report ItemConvertFailed; create repeats the check on the same
  // connection.
  if (!to_capture_item(*connection, settings.item)) {
    return std::unexpected(GraphicsCaptureApiError::of(GraphicsCaptureApiError::Kind::ItemConvertFailed));
  }
  auto api = GraphicsCaptureApi::create(std::move(*connection), settings.item, *device,
                                        settings.cursor, settings.border, settings.color_format);
  if (!api) return std::unexpected(GraphicsCaptureApiError::graphics_capture_api_error(api.error()));
  if (auto started = api->start_capture(); !started) {
    // A failed start still tears the session down before returning.
    std::move(*api).stop_capture();
    return std::unexpected(GraphicsCaptureApiError::graphics_capture_api_error(started.error()));
  }

  auto ran = api->run(**handler);
  // The handler error is taken out before the session is torn down.
  std::optional<::Error> handler_error = std::move(api->state().handler_error);
  std::move(*api).stop_capture();
  // A session error is reported in preference to a handler error.
  if (!ran) return std::unexpected(GraphicsCaptureApiError::graphics_capture_api_error(ran.error()));
  if (handler_error) {
    return std::unexpected(GraphicsCaptureApiError::frame_handler_error(std::move(*handler_error)));
  }
  return {};
}

}  // namespace graphics_capture_api
