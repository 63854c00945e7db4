// Stands in for the capture helper in the sender's tests: writes its arguments and the control
// lines it receives to a record file, prints scripted lines on standard error, writes x264 frames
// in the encoder frame stream (a keyframe on each "KEYFRAME" line), and ends as scripted.
//
// The script is a JSON file named by FAKE_HELPER_SCRIPT:
//   {"lines": [...],            lines on standard error before the first frame
//    "frames": 30, "fps": 30, "width": 320, "height": 240,
//    "final_lines": [...],      lines on standard error after the last frame
//    "close_stdout": true,      close standard output after the last frame
//    "linger_seconds": 0,       then stay alive this long (a helper that does not end)
//    "exit_code": 0}
// FAKE_HELPER_RECORD names the record file: one JSON line {"arguments": [...]}, then one
// {"stdin": "<line>"} per control line, then {"stdin_closed": true}.

#include <stdint.h>
#include <unistd.h>
// x264.h needs the fixed-width integer types first.
#include <x264.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "src/fd_writer.hpp"
#include "src/frame_stream.hpp"

namespace {

std::mutex record_mutex;
std::string record_path;

void record(const nlohmann::json& entry) {
  if (record_path.empty()) return;
  std::lock_guard lock(record_mutex);
  std::ofstream out(record_path, std::ios::app);
  out << entry.dump() << "\n";
}

std::atomic<bool> keyframe_wanted{false};

void read_control_lines() {
  std::string line;
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "KEYFRAME") keyframe_wanted = true;
    record({{"stdin", line}});
    line.clear();
  }
  record({{"stdin_closed", true}});
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  if (const char* path = std::getenv("FAKE_HELPER_RECORD")) record_path = path;
  record({{"arguments", std::vector<std::string>(argv + 1, argv + argc)}});
  nlohmann::json script = nlohmann::json::object();
  if (const char* path = std::getenv("FAKE_HELPER_SCRIPT")) {
    std::ifstream in(path);
    script = nlohmann::json::parse(in);
  }
  std::thread(read_control_lines).detach();

  for (const auto& line : script.value("lines", std::vector<std::string>{})) say(line);

  const int frames = script.value("frames", 30);
  const int fps = script.value("fps", 30);
  const int width = script.value("width", 320);
  const int height = script.value("height", 240);
  x264_param_t param;
  x264_param_default_preset(&param, "ultrafast", "zerolatency");
  param.i_log_level = X264_LOG_ERROR;
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = std::uint32_t(fps);
  param.i_fps_den = 1;
  param.i_keyint_max = fps * 100;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_threads = 1;
  x264_param_apply_profile(&param, "baseline");
  x264_t* encoder = x264_encoder_open(&param);
  x264_picture_t picture;
  x264_picture_alloc(&picture, X264_CSP_I420, width, height);
  LiveFdWriter out(STDOUT_FILENO);
  auto next = std::chrono::steady_clock::now();
  for (int index = 0; index < frames && encoder; ++index) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(1000000 / fps);
    for (int y = 0; y < height; ++y)
      std::memset(picture.img.plane[0] + y * picture.img.i_stride[0], (y + index * 5) & 0xff,
                  std::size_t(width));
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < height / 2; ++y)
        std::memset(picture.img.plane[p] + y * picture.img.i_stride[p], (p * 80) & 0xff,
                    std::size_t(width / 2));
    picture.i_pts = index;
    picture.i_type = keyframe_wanted.exchange(false) ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t encoded;
    const int size = x264_encoder_encode(encoder, &nals, &count, &picture, &encoded);
    if (size <= 0) continue;
    auto written = windows_encoder::write_frame(
        out, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
        encoded.b_keyframe != 0, std::span<const std::uint8_t>(nals[0].p_payload, std::size_t(size)));
    if (!written) break;
  }
  for (const auto& line : script.value("final_lines", std::vector<std::string>{})) say(line);
  if (script.value("close_stdout", true)) ::close(STDOUT_FILENO);
  std::this_thread::sleep_for(std::chrono::duration<double>(script.value("linger_seconds", 0.0)));
  std::_Exit(script.value("exit_code", 0));
}
