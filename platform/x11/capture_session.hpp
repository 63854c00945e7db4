#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "platform/x11/connection.hpp"
#include "platform/fd.hpp"
#include "src/error.hpp"

namespace platform::x11 {

// What to capture: a display by its 1-based position in `list_monitors` when the session opens
// (followed by its RandR name after that), or a window.
struct DisplayItem {
  std::size_t position = 1;
};
struct WindowItem {
  WindowId window = 0;
};
using CaptureItem = std::variant<DisplayItem, WindowItem>;

// Frames come when the captured picture changes (or the pointer over it moves), at most one
// per refresh interval of the display, and again after `repeat_after` while nothing changes.
struct CaptureOptions {
  bool cursor = true;
  std::chrono::nanoseconds repeat_after = std::chrono::seconds(1);
};

// One captured image, valid only during the `on_frame` call that receives it.
struct Frame {
  // Rows of BGRA pixels `stride` bytes apart. The fourth byte is the window's alpha for
  // 32-bit windows and unspecified padding otherwise.
  std::span<const std::byte> pixels;
  std::size_t stride = 0;
  Size size;
  std::chrono::steady_clock::time_point captured_at;
  // The first frame whose size differs from the one before it (or from the item's size at
  // the start): a window was resized or a display changed its mode.
  bool size_changed = false;
};

enum class Next { Continue, Stop };

// Receives frames and the end of the item, on the thread that runs the session.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  virtual Next on_frame(const Frame& frame) = 0;
  // The captured window was destroyed, or the display went away. The loop ends.
  virtual void on_closed() = 0;
};

// Asks a running session to end from any thread (also from a signal handler).
class QuitHandle {
 public:
  QuitHandle() = default;
  void request_quit() const;

 private:
  friend class CaptureSession;
  explicit QuitHandle(std::shared_ptr<const UniqueFd> event) : event_(std::move(event)) {}
  std::shared_ptr<const UniqueFd> event_;
};

enum class CaptureEnd { Stopped, Closed, Quit };

// A capture of one item. `run` is its event loop: it polls the X connection, a timer for the
// next grab and a quit event, and calls the handler on the same thread.
class CaptureSession {
 public:
  static Result<CaptureSession> open(Connection connection, CaptureItem item,
                                     CaptureOptions options);

  CaptureSession(CaptureSession&&) noexcept;
  CaptureSession& operator=(CaptureSession&&) noexcept;
  ~CaptureSession();

  // The item's size when the session was opened.
  Size item_size() const;
  QuitHandle quit_handle() const;

  // Runs until the handler says Stop, the item closes, a quit is requested, or the X
  // connection fails (an error).
  Result<CaptureEnd> run(FrameHandler& handler);

 private:
  struct State;
  explicit CaptureSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::x11
