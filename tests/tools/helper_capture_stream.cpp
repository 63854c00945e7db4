// Runs the helper's capture handler over the x264 backend on pictures made here and writes the
// encoder frame stream to standard output, as the helper does in a capture:
//   helper_capture_stream display   a white 1920x1200 display into 1280x720
//   helper_capture_stream tab       a 1280x700 browser window (a red frame above 600 rows of
//                                   white content) cropped to 1280x600, into 1280x720
// Diagnostic lines go to standard error. Exit code 0 on success.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/media/x264_transform.hpp"
#include "platform/process.hpp"
#include "src/bin/capture.hpp"

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  if (argc != 2) return 2;
  const std::string_view mode = argv[1];
  const bool tab = mode == "tab";
  if (!tab && mode != "display") return 2;

  const std::uint32_t width = tab ? 1280 : 1920;
  const std::uint32_t height = tab ? 700 : 1200;
  std::vector<std::uint32_t> pixels(std::size_t{width} * height, 0xffffffff);
  if (tab) std::fill_n(pixels.begin(), std::size_t{width} * 100, 0xffff0000);

  app::Config config;
  config.width = 1280;
  config.height = 720;
  config.fps = 30;
  config.bitrate = 4'000'000;
  if (tab) {
    config.window_title = "marker";
    config.controls.content_size->store(app::pack_content_size(1280, 600));
  }
  auto media = std::make_shared<platform::media::LiveMediaSystem>(
      platform::media::X264Options{.threads = 2, .preset = {}, .vbv_buffer_frames = 1});
  auto video = media->create_device({});
  if (!video) return 1;
  auto capture = app::Capture::create(
      {std::move(config), std::make_shared<d3d11::Device>(d3d11::Device{media, std::move(*video)}),
       std::make_shared<d3d11::DeviceContext>()});
  if (!capture) {
    std::fprintf(stderr, "error: %s\n", capture.error().message.c_str());
    return 1;
  }
  for (int i = 0; i < 10; ++i) {
    frame::Frame frame;
    frame.pixels = std::as_bytes(std::span(pixels));
    frame.stride = std::size_t{width} * 4;
    frame.width = width;
    frame.height = height;
    graphics_capture_api::StopHandle stop;
    if (auto handled = (*capture)->on_frame_arrived(frame, stop); !handled) {
      std::fprintf(stderr, "error: %s\n", handled.error().message.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  if (auto finished = (*capture)->finish_and_report(); !finished) {
    std::fprintf(stderr, "error: %s\n", finished.error().message.c_str());
    return 1;
  }
  return 0;
}
