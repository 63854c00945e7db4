// Cost of one captured frame at 1920x1080: our side (the benchmark's CPU time) and the X
// server's side (Xvfb's CPU time per frame, read from /proc). The still picture is repeated at
// once, so every pass of the capture loop grabs.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/x11/capture_session.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using namespace platform::x11;

// The command name in /proc/<pid>/stat is in parentheses and may itself hold spaces or ')', so
// parsing starts after the last ')'; skipping ") " leaves field 3 first.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // The counter follows the field numbering: fields 14 and 15 are user and system time in clock
  // ticks, so 250 ticks at 100 ticks per second give 2.5 seconds.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The capture loop drives the benchmark: each delivered frame is one iteration, and Stop is
// returned once the benchmark has run enough.
class CountingHandler : public FrameHandler {
 public:
  explicit CountingHandler(benchmark::State& state) : state_(state) {}
  Next on_frame(const Frame& frame) override {
    benchmark::DoNotOptimize(frame.pixels.data());
    return state_.KeepRunning() ? Next::Continue : Next::Stop;
  }
  void on_closed() override {}

 private:
  benchmark::State& state_;
};

void capture(benchmark::State& state, bool window) {
  test_support::Xvfb xvfb = test_support::Xvfb::start(1920, 1080);
  auto connection = Connection::open(xvfb.display());
  if (!connection) {
    state.SkipWithError(connection.error().message.c_str());
    return;
  }
  CaptureItem item = DisplayItem{1};
  xcb_window_t target = XCB_NONE;
  // The window fills the screen with a solid background and is mapped and flushed on the first
  // connection, so it exists before the capture connection opens.
  if (window) {
    xcb_connection_t* c = connection->raw();
    target = xcb_generate_id(c);
    const std::uint32_t colour = 0x3070a0;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, target, connection->root(), 0, 0, 1920, 1080, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection->screen().root_visual,
                      XCB_CW_BACK_PIXEL, &colour);
    xcb_map_window(c, target);
    xcb_flush(c);
    item = WindowItem{target};
  }
  // A second connection serves the session, while the first stays open so the window it created
  // lives until the function returns.
  auto capture_connection = Connection::open(xvfb.display());
  auto session = CaptureSession::open(std::move(*capture_connection), item,
                                      CaptureOptions{.cursor = true,
                                                     .repeat_after = std::chrono::nanoseconds(1)});
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  CountingHandler handler(state);
  // The server's CPU time is read around the whole run, which covers every iteration.
  const double server_before = process_cpu_seconds(xvfb.pid());
  auto end = session->run(handler);
  const double server_after = process_cpu_seconds(xvfb.pid());
  if (!end) state.SkipWithError(end.error().message.c_str());
  // For example 0.6 s of server time over 300 iterations gives 2 ms per frame.
  state.counters["server_ms_per_frame"] = benchmark::Counter(
      (server_after - server_before) * 1000.0 / static_cast<double>(state.iterations()));
}

void BM_CaptureDisplay1080p(benchmark::State& state) { capture(state, false); }
void BM_CaptureWindow1080p(benchmark::State& state) { capture(state, true); }

BENCHMARK(BM_CaptureDisplay1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CaptureWindow1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
