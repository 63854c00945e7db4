/*
 * Runs the capture session against a real X server through a test handler that writes everything
 * it sees into a shared Record. CaptureSessionTest::capture builds CaptureSettings with that
 * Record in the Flags. RecordingHandler::start then builds the handler through create and calls
 * on_frame_arrived for each frame. It calls on_closed when a captured window goes away. Because
 * the Record lives in a shared_ptr, the test can read it after the handler is destroyed, including
 * the counts of handlers created and destroyed. The other tests cover the session's error texts,
 * monitor lookup by index and point, and window enumeration and validity.
 */
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/src/graphics_capture_api.hpp"
#include "capture/src/monitor.hpp"
#include "capture/src/window.hpp"
#include "tests/x11/x11_test_env.hpp"

namespace {

using namespace graphics_capture_api;
using x11_test::XvfbTest;

// What the handler saw, kept by the test after the handler is gone.
struct Record {
  // One entry per delivered frame. The thread id shows which thread delivered it, and blue, green
  // and red are read in that byte order from the frame's pixels.
  struct Seen {
    std::uint32_t width, height;
    std::int64_t timestamp;
    std::thread::id thread;
    std::uint8_t color_format;
    bool has_device;
    std::uint8_t blue, green, red;  // the middle pixel
  };
  std::vector<Seen> frames;
  // Counters that the handler's constructor, destructor and on_closed increase, so a test can
  // check how many handlers were built and torn down.
  int closed = 0;
  int created = 0;
  int destroyed = 0;
  // When set, create or on_closed fails with this text instead of succeeding.
  std::optional<std::string> fail_new;
  std::optional<std::string> fail_closed;
  // Called after each frame is recorded; may stop the capture or fail the frame.
  std::function<Result<void>(Record&, StopHandle&)> after_frame = [](Record&, StopHandle& stop) {
    stop.stop();
    return Result<void>{};
  };
};

struct Flags {
  std::shared_ptr<Record> record;
};

class RecordingHandler final : public GraphicsCaptureApiHandler<RecordingHandler, Flags> {
 public:
  static Result<std::unique_ptr<RecordingHandler>> create(HandlerContext<Flags> context) {
    // A failure here happens before any handler exists, so neither created nor destroyed is
    // increased.
    if (context.flags.record->fail_new) return fail(*context.flags.record->fail_new);
    EXPECT_TRUE(context.device && context.device_context);
    return std::make_unique<RecordingHandler>(std::move(context.flags.record));
  }
  explicit RecordingHandler(std::shared_ptr<Record> record) : record_(std::move(record)) {
    ++record_->created;
  }
  ~RecordingHandler() override { ++record_->destroyed; }

  Result<void> on_frame_arrived(const frame::Frame& frame, StopHandle& stop) override {
    EXPECT_EQ(record_->closed, 0) << "a frame after the item closed";
    // The buffer must reach the end of the last row's pixels but need not pad that row to the full
    // stride. For 320x240 with a stride of 1280, that is 1280 * 239 + 320 * 4 bytes.
    EXPECT_GE(frame.pixels.size(), frame.stride * (frame.height - 1) + frame.width * 4);
    // Four bytes per pixel: the middle pixel is row height / 2 at column width / 2. For 320x240
    // that is row 120, column 160.
    const auto* middle = reinterpret_cast<const std::uint8_t*>(frame.pixels.data()) +
                         frame.height / 2 * frame.stride + frame.width / 2 * 4;
    record_->frames.push_back({frame.width, frame.height, frame.timestamp,
                               std::this_thread::get_id(), frame.color_format,
                               frame.device != nullptr && frame.device_context != nullptr,
                               middle[0], middle[1], middle[2]});
    // The frame is recorded before after_frame runs, so after_frame sees it in r.frames. Its
    // result becomes the frame's result.
    return record_->after_frame(*record_, stop);
  }
  Result<void> on_closed() override {
    ++record_->closed;
    if (record_->fail_closed) return fail(*record_->fail_closed);
    return {};
  }

 private:
  std::shared_ptr<Record> record_;
};

class CaptureSessionTest : public XvfbTest {
 protected:
  // Every capture in this fixture writes into the current `record`. Tests that reassign `record`
  // start counting from zero.
  std::expected<void, capture::GraphicsCaptureApiError> capture(
      Item item, CursorSetting cursor = CursorSetting::Show,
      BorderSetting border = BorderSetting::Default) {
    CaptureSettings<Flags> settings{.item = item,
                                    .cursor = cursor,
                                    .border = border,
                                    .flags = Flags{record},
                                    .display = xvfb().display()};
    return RecordingHandler::start(std::move(settings));
  }
  monitor::Monitor first_display() {
    // Monitor positions count from 1, as MonitorFromIndexCountsPositionsFromOne checks.
    auto display = monitor::Monitor::from_index(connection(), 1);
    EXPECT_TRUE(display);
    return *display;
  }

  std::shared_ptr<Record> record = std::make_shared<Record>();
};

TEST_F(CaptureSessionTest, DeliversDisplayFramesOnTheCallingThreadUntilTheHandlerStops) {
  // Something moves, so frames come at the refresh rate rather than once a second.
  auto moving = x11_test::open_tool_window(xvfb(), {"--size", "100x100", "--animate", "4"});
  // Stops on the third frame, so the capture returns with exactly three frames recorded.
  record->after_frame = [](Record& r, StopHandle& stop) {
    if (r.frames.size() == 3) stop.stop();
    return Result<void>{};
  };
  auto result = capture(first_display());
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(record->frames.size(), 3u);
  for (const auto& seen : record->frames) {
    EXPECT_EQ(seen.width, kWidth);
    EXPECT_EQ(seen.height, kHeight);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(seen.color_format, 87);
    EXPECT_TRUE(seen.has_device);
  }
  // Timestamps are the monotonic clock in 100 ns units.
  const auto now = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
  EXPECT_LT(record->frames[0].timestamp, record->frames[1].timestamp);
  EXPECT_LE(record->frames[2].timestamp, now);
  EXPECT_GT(record->frames[2].timestamp, now - 10'000'000 * 10);
  // The session ended through StopHandle, not because the item closed, so on_closed is never
  // called.
  EXPECT_EQ(record->closed, 0);
  EXPECT_EQ(record->created, 1);
  EXPECT_EQ(record->destroyed, 1);
}

TEST_F(CaptureSessionTest, WindowCaptureSkipsTheFirstFrameOfANewSizeAndEndsWhenTheWindowCloses) {
  auto window = x11_test::open_tool_window(
      xvfb(), {"--title", "captured", "--size", "320x240", "--position", "40,30", "--colour", "ff0000",
               "--animate", "4"});
  // The resize comes after two frames of 320x240. Once two frames of 400x300 have been seen, the
  // window is destroyed, which ends the capture. The cap of 100 frames stops it from sending
  // further commands.
  record->after_frame = [&window](Record& r, StopHandle&) {
    if (r.frames.size() == 2) window.command("resize 400 300");
    if (r.frames.back().width == 400 && r.frames.size() < 100) {
      // Two frames of the new size, then the window goes away.
      const auto resized = std::count_if(r.frames.begin(), r.frames.end(),
                                         [](const Record::Seen& s) { return s.width == 400; });
      if (resized == 2) window.command("destroy");
    }
    return Result<void>{};
  };
  auto result = capture(window::Window(window.id));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(record->closed, 1);
  ASSERT_GE(record->frames.size(), 4u);
  EXPECT_EQ(record->frames.front().width, 320u);
  EXPECT_EQ(record->frames.front().height, 240u);
  // The window is filled with ff0000, so the middle pixel reads red 255 and blue 0.
  EXPECT_EQ(record->frames.front().red, 255);
  EXPECT_EQ(record->frames.front().blue, 0);
  EXPECT_EQ(record->frames.back().width, 400u);
  EXPECT_EQ(record->frames.back().height, 300u);
  for (const auto& seen : record->frames) {
    EXPECT_TRUE((seen.width == 320 && seen.height == 240) || (seen.width == 400 && seen.height == 300));
  }
  EXPECT_EQ(record->destroyed, 1);
}

TEST_F(CaptureSessionTest, HandlerErrorsEndTheCaptureWithTheirPrefixes) {
  // The first frame fails, so the capture ends after exactly one recorded frame. The error kind
  // and the "Frame handler error: " prefix come from the session.
  record->after_frame = [](Record&, StopHandle&) -> Result<void> { return fail("boom"); };
  auto failed_frame = capture(first_display());
  ASSERT_FALSE(failed_frame);
  EXPECT_EQ(failed_frame.error().message(), "Frame handler error: boom");
  EXPECT_EQ(failed_frame.error().kind(), capture::GraphicsCaptureApiError::Kind::FrameHandlerError);
  EXPECT_EQ(record->frames.size(), 1u);

  record = std::make_shared<Record>();
  // create fails, so the session never delivers a frame and the error carries the "New handler
  // error: " prefix.
  record->fail_new = "no encoder";
  auto failed_new = capture(first_display());
  ASSERT_FALSE(failed_new);
  EXPECT_EQ(failed_new.error().message(), "New handler error: no encoder");
  EXPECT_TRUE(record->frames.empty());

  // A failing on_closed is reported too.
  auto window = x11_test::open_tool_window(xvfb(), {"--title", "closing"});
  record = std::make_shared<Record>();
  record->fail_closed = "drain failed";
  record->after_frame = [&window](Record& r, StopHandle&) {
    if (r.frames.size() == 1) window.command("destroy");
    return Result<void>{};
  };
  auto failed_closed = capture(window::Window(window.id));
  ASSERT_FALSE(failed_closed);
  // A failure from on_closed uses the same "Frame handler error: " prefix as a failing frame.
  EXPECT_EQ(failed_closed.error().message(), "Frame handler error: drain failed");
  EXPECT_EQ(record->closed, 1);
}

TEST_F(CaptureSessionTest, RefusesSettingsTheServerCannotHonourAndItemsThatAreGone) {
  // Hiding the border is refused by the server. The handler has already been built and destroyed
  // by then.
  auto border = capture(first_display(), CursorSetting::Show, BorderSetting::Hide);
  ASSERT_FALSE(border);
  EXPECT_EQ(border.error().message(),
            "Graphics capture error: Graphics capture API toggling border capture is not supported");
  EXPECT_EQ(record->created, 1);  // the handler is built before the session
  EXPECT_EQ(record->destroyed, 1);

  // No window with this id exists on the test server, so converting the item fails before capture
  // begins.
  auto gone = capture(window::Window(0x7ffff0));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Failed to convert item to GraphicsCaptureItem");
  EXPECT_EQ(gone.error().debug(), "ItemConvertFailed");
}

// Xvfb without XFIXES aborts when a client disconnects, so each case gets a server of its own.
std::expected<void, capture::GraphicsCaptureApiError> capture_without_xfixes(
    CursorSetting cursor, const std::shared_ptr<Record>& record) {
  // The "-extension XFIXES" argument starts this server with that extension turned off.
  auto xvfb = test_support::Xvfb::start(320, 240, {"-extension", "XFIXES"});
  auto connection = platform::x11::Connection::open(xvfb.display());
  // Setup failures throw, because the returned value only carries capture errors.
  if (!connection) throw std::runtime_error(connection.error().message);
  auto display = monitor::Monitor::from_index(*connection, 1);
  if (!display) throw std::runtime_error(display.error().message());
  return RecordingHandler::start(
      {.item = *display, .cursor = cursor, .flags = Flags{record}, .display = xvfb.display()});
}

TEST(CaptureSessionWithoutXfixes, CursorCaptureIsRefusedButTheDefaultCaptures) {
  auto record = std::make_shared<Record>();
  auto refused = capture_without_xfixes(CursorSetting::Show, record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Graphics capture error: Graphics capture API toggling cursor capture is not supported");
  EXPECT_TRUE(record->frames.empty());

  // The same record is reused. The refused capture left it empty, so the single frame comes from
  // this capture and the default after_frame stop.
  auto captured = capture_without_xfixes(CursorSetting::Default, record);
  ASSERT_TRUE(captured) << captured.error().message();
  EXPECT_EQ(record->frames.size(), 1u);
}

TEST(CaptureSessionWithoutServer, NoDisplayIsTheDispatcherFailure) {
  auto record = std::make_shared<Record>();
  CaptureSettings<Flags> settings{.item = window::Window(1),
                                  .flags = Flags{record},
                                  .display = std::string(":") + std::to_string(65000)};
  auto result = RecordingHandler::start(settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to create dispatcher queue controller");
  EXPECT_EQ(record->created, 0);
}

TEST_F(XvfbTest, MonitorFromIndexCountsPositionsFromOne) {
  auto zero = monitor::Monitor::from_index(connection(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "Monitor index is lower than one");
  auto first = monitor::Monitor::from_index(connection(), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->position(), 1u);
  auto past = monitor::Monitor::from_index(connection(), 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Failed to find monitor");
  EXPECT_EQ(past.error().debug(), "NotFound");
  // Point 0,0 is inside the first monitor, so it must give the same monitor as index 1. Point -1,0
  // is outside every monitor.
  auto at_origin = monitor::Monitor::from_point(connection(), 0, 0);
  ASSERT_TRUE(at_origin);
  EXPECT_EQ(*at_origin, *first);
  auto outside = monitor::Monitor::from_point(connection(), -1, 0);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "Failed to find monitor");
  EXPECT_TRUE(first->device_name(connection()));
}

TEST_F(XvfbTest, WindowsOfOtherProcessesAreCapturableWithTheirTitles) {
  // The title holds quotes and non-ASCII UTF-8 bytes, and title() must return them unchanged.
  auto titled = x11_test::open_tool_window(xvfb(), {"--title", "say \"hi\" \xc3\xa9t\xc3\xa9"});
  auto untitled = x11_test::open_tool_window(xvfb(), {"--title", ""});
  auto tool = x11_test::open_tool_window(xvfb(), {"--title", "palette", "--tool"});

  // Only the titled and untitled windows are listed. The window opened with --tool is left out,
  // and is_valid also rejects it.
  auto windows = window::Window::enumerate(connection());
  ASSERT_TRUE(windows) << windows.error().message();
  EXPECT_EQ(*windows, (std::vector<window::Window>{window::Window(titled.id),
                                                    window::Window(untitled.id)}));
  EXPECT_EQ(window::Window(titled.id).title(connection()), "say \"hi\" \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(window::Window(untitled.id).title(connection()), "");
  // An id with no window gives an empty title rather than an error.
  EXPECT_EQ(window::Window(0x7ffff0).title(connection()), "");

  EXPECT_TRUE(window::Window(titled.id).is_valid(connection()));
  EXPECT_FALSE(window::Window(tool.id).is_valid(connection()));
  EXPECT_FALSE(window::Window(0x7ffff0).is_valid(connection()));
  // Unmapping makes a window invalid even though it still exists.
  titled.command("unmap");
  EXPECT_FALSE(window::Window(titled.id).is_valid(connection()));
}

TEST(CaptureErrors, TextsAndDebugForms) {
  struct Case {
    std::string message, debug;
  };
  // Each pair holds what the code produced and what is expected. An empty debug on both sides
  // means only the message is compared for that case.
  const std::vector<std::pair<Case, Case>> cases = {
      {{window::Error::windows_error("Bad (0x80004005)").message(),
        window::Error::windows_error("Bad (0x80004005)").debug()},
       {"Windows API error: Bad (0x80004005)", "WindowsError(\"Bad (0x80004005)\")"}},
      {{window::Error::failed_to_convert_windows_string(window::kDecodingErrorText).message(), ""},
       {"Failed to convert windows string from UTF-16: invalid utf-16: lone surrogate found", ""}},
      {{monitor::Error::failed_to_get_monitor_info().message(), ""},
       {"Failed to get monitor info", ""}},
      {{d3d11::Error::feature_level_not_satisfied().message(), ""},
       {"Failed to create DirectX device with the recommended feature levels", ""}},
      {{d3d11::Error::windows_error("x").message(), ""}, {"Windows API Error: x", ""}},
      {{capture::GraphicsCaptureApiError::directx_error(d3d11::Error::feature_level_not_satisfied())
            .message(),
        capture::GraphicsCaptureApiError::directx_error(d3d11::Error::feature_level_not_satisfied())
            .debug()},
       {"DirectX error: Failed to create DirectX device with the recommended feature levels",
        "DirectXError(FeatureLevelNotSatisfied)"}},
      {{capture::GraphicsCaptureApiError::graphics_capture_api_error(
            graphics_capture_api::Error::already_started())
            .message(),
        ""},
       {"Graphics capture error: Already started", ""}},
      {{graphics_capture_api::Error::unsupported().message(), ""},
       {"Graphics capture API is not supported", ""}},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got.message, want.message);
    EXPECT_EQ(got.debug, want.debug);
  }
}

}  // namespace
