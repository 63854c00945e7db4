// Encodes generated pictures with libx264 into the encoder frame stream on standard output,
// paced at the frame rate, and obeys "KEYFRAME" lines on standard input (a sender's standard
// output in frames-stdin mode, where a "READY W H baseline" line comes first).
//
//   frame_producer [--width W] [--height H] [--fps F] [--bitrate BPS] [--frames N]
//                  [--seconds S] [--keyint N] [--noise 0..255] [--wait-ready]
//                  [--start-on-keyframe] [--skip-first-keyframe] [--threads N]
//                  [--close-input-after-ready] [--stamp-after-encode] [--vbv-frames N]
//                  [--moving-rows N] [--scroll-rows N]
//
// --wait-ready waits for the ready line and takes its size unless one was given;
// --start-on-keyframe produces nothing before the first keyframe request (no stale frames
// wait in the pipe while the session connects); --skip-first-keyframe leaves out the
// opening IDR picture, so the stream starts with pictures a decoder cannot use.
// --stamp-after-encode takes the capture time when the encoded frame is handed over, so that
// latencies measured from it are the reader's alone.
// --vbv-frames sets the rate control's buffer in frames' worth of the bitrate (2 unless given).
// --moving-rows N keeps the picture still but for a band of N rows that moves down, as a
// screen mostly is; with a large --vbv-frames its keyframes are many times its other frames.
// --scroll-rows N scrolls one busy picture up by N rows a picture, as a page being read does:
// its keyframes are large and its other frames, mostly motion, small.
// On standard error with --verbose: "producer_frame index=N bytes=B key=0|1" per frame and
// "producer_input unix_ms=T line=L" per input line; always
// "producer_summary frames=N keyframes=K bytes=B keyframe_requests=R" at the end.

#include <stdint.h>
#include <unistd.h>
// x264.h needs the fixed-width integer types first.
#include <x264.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "src/fd_writer.hpp"
#include "src/frame_stream.hpp"

namespace {

struct Options {
  int width = 0, height = 0;
  int fps = 30;
  long bitrate = 2'000'000;
  long frames = -1;
  double seconds = -1;
  int keyint = 0;
  int noise = 24;
  int threads = 0;
  int vbv_frames = 2;
  int moving_rows = 0;  // 0: every row changes
  int scroll_rows = 0;
  bool wait_ready = false;
  bool start_on_keyframe = false;
  bool skip_first_keyframe = false;
  bool verbose = false;
  bool close_input_after_ready = false;
  bool stamp_after_encode = false;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "frame_producer: %s\n", message.c_str());
  std::exit(2);
}

// What arrives on standard input.
struct Requests {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::pair<int, int>> ready;
  bool keyframe = false;
  long keyframe_requests = 0;
  bool ended = false;
};

void read_requests(Requests& requests, bool verbose, bool close_after_ready) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got <= 0) break;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (verbose) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      std::fprintf(stderr, "producer_input unix_ms=%lld line=%s\n",
                   static_cast<long long>(ms.count()), line.c_str());
    }
    std::lock_guard lock(requests.mutex);
    int w = 0, h = 0;
    if (line == "KEYFRAME") {
      requests.keyframe = true;
      ++requests.keyframe_requests;
    } else if (std::sscanf(line.c_str(), "READY %d %d", &w, &h) == 2) {
      requests.ready = std::pair{w, h};
      if (close_after_ready) {
        // The sender's next write to us fails: how it copes with that is under test.
        ::close(STDIN_FILENO);
        requests.ended = true;
        requests.changed.notify_all();
        return;
      }
    }
    line.clear();
    requests.changed.notify_all();
  }
  std::lock_guard lock(requests.mutex);
  requests.ended = true;
  requests.changed.notify_all();
}

// A moving ramp with grain: the grain keeps the encoder busy enough to reach high bitrates.
class Pictures {
 public:
  Pictures(int width, int height, int noise, int moving_rows, int scroll_rows)
      : width_(width), height_(height), moving_rows_(moving_rows), scroll_rows_(scroll_rows),
        ramp_(width) {
    x264_picture_alloc(&picture_, X264_CSP_I420, width, height);
    for (int x = 0; x < width; ++x) ramp_[std::size_t(x)] = std::uint8_t(x / 4);
    grain_.resize(std::size_t(width) * std::size_t(height) + kGrainShift);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (auto& g : grain_) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      g = noise > 0 ? std::uint8_t(state % std::uint64_t(noise)) : 0;
    }
  }
  ~Pictures() { x264_picture_clean(&picture_); }
  x264_picture_t& next(long index) {
    auto& img = picture_.img;
    // A different slice of the grain each picture, so that no two pictures are alike.
    const std::uint8_t* grain = grain_.data() + (index * 7919) % kGrainShift;
    const int band = int((index * 8) % height_);
    for (int y = 0; y < height_; ++y) {
      std::uint8_t* row = img.plane[0] + y * img.i_stride[0];
      if (scroll_rows_ > 0) {
        const auto source = std::size_t((y + index * scroll_rows_) % height_);
        const std::uint8_t* noise = grain_.data() + source * std::size_t(width_);
        for (int x = 0; x < width_; ++x)
          row[x] = std::uint8_t(ramp_[std::size_t(x)] + source / 4 + noise[x]);
        continue;
      }
      const bool moving = moving_rows_ == 0 || (y - band + height_) % height_ < moving_rows_;
      const std::uint8_t* noise = (moving ? grain : grain_.data()) + std::size_t(y) * std::size_t(width_);
      const auto shift = std::uint8_t(y / 4 + (moving ? index * 3 : 0));
      for (int x = 0; x < width_; ++x)
        row[x] = std::uint8_t(ramp_[std::size_t(x)] + shift + noise[x]);
    }
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < height_ / 2; ++y)
        std::memset(img.plane[p] + y * img.i_stride[p],
                    int(((moving_rows_ == 0 && scroll_rows_ == 0 ? index : 0) * 2 + p * 70) & 0xff),
                    std::size_t(width_ / 2));
    picture_.i_pts = index;
    return picture_;
  }

 private:
  static constexpr std::size_t kGrainShift = 65536;
  int width_, height_;
  int moving_rows_;
  int scroll_rows_;
  std::vector<std::uint8_t> ramp_;
  std::vector<std::uint8_t> grain_;
  x264_picture_t picture_{};
};

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + name);
      return argv[++i];
    };
    if (name == "--width") o.width = std::stoi(value());
    else if (name == "--height") o.height = std::stoi(value());
    else if (name == "--fps") o.fps = std::stoi(value());
    else if (name == "--bitrate") o.bitrate = std::stol(value());
    else if (name == "--frames") o.frames = std::stol(value());
    else if (name == "--seconds") o.seconds = std::stod(value());
    else if (name == "--keyint") o.keyint = std::stoi(value());
    else if (name == "--noise") o.noise = std::stoi(value());
    else if (name == "--threads") o.threads = std::stoi(value());
    else if (name == "--vbv-frames") o.vbv_frames = std::stoi(value());
    else if (name == "--moving-rows") o.moving_rows = std::stoi(value());
    else if (name == "--scroll-rows") o.scroll_rows = std::stoi(value());
    else if (name == "--wait-ready") o.wait_ready = true;
    else if (name == "--start-on-keyframe") o.start_on_keyframe = true;
    else if (name == "--skip-first-keyframe") o.skip_first_keyframe = true;
    else if (name == "--verbose") o.verbose = true;
    else if (name == "--close-input-after-ready") o.close_input_after_ready = true;
    else if (name == "--stamp-after-encode") o.stamp_after_encode = true;
    else die("unknown option " + name);
  }
  if (o.fps <= 0) die("--fps must be positive");

  Requests requests;
  std::thread(read_requests, std::ref(requests), o.verbose, o.close_input_after_ready).detach();
  if (o.wait_ready) {
    std::unique_lock lock(requests.mutex);
    requests.changed.wait(lock, [&] { return requests.ready || requests.ended; });
    if (!requests.ready) die("standard input ended before the ready line");
    if (o.width == 0) o.width = requests.ready->first;
    if (o.height == 0) o.height = requests.ready->second;
  }
  if (o.width == 0) o.width = 640;
  if (o.height == 0) o.height = 360;
  if (o.frames < 0) o.frames = o.seconds >= 0 ? long(o.seconds * o.fps) : o.fps * 10;

  if (o.start_on_keyframe) {
    std::unique_lock lock(requests.mutex);
    requests.changed.wait(lock, [&] { return requests.keyframe || requests.ended; });
  }

  x264_param_t param;
  x264_param_default_preset(&param, "ultrafast", "zerolatency");
  param.i_width = o.width;
  param.i_height = o.height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = std::uint32_t(o.fps);
  param.i_fps_den = 1;
  param.i_keyint_max = o.keyint > 0 ? o.keyint : o.fps * 10;
  param.i_log_level = X264_LOG_ERROR;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_threads = o.threads;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = int(o.bitrate / 1000);
  param.rc.i_vbv_max_bitrate = int(o.bitrate / 1000);
  param.rc.i_vbv_buffer_size = int(o.bitrate / 1000 / o.fps * o.vbv_frames);
  x264_param_apply_profile(&param, "baseline");
  x264_t* encoder = x264_encoder_open(&param);
  if (!encoder) die("x264 did not open");
  Pictures pictures(o.width, o.height, o.noise, o.moving_rows, o.scroll_rows);

  LiveFdWriter out(STDOUT_FILENO);
  const auto step = std::chrono::nanoseconds(1'000'000'000 / o.fps);
  auto next = std::chrono::steady_clock::now();
  long written = 0, keyframes = 0, bytes = 0;
  for (long index = 0; index < o.frames; ++index) {
    std::this_thread::sleep_until(next);
    next += step;
    bool force = false;
    {
      std::lock_guard lock(requests.mutex);
      force = std::exchange(requests.keyframe, false);
    }
    auto capture_time = std::chrono::system_clock::now();
    auto& picture = pictures.next(index);
    picture.i_type = force ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t encoded;
    const int size = x264_encoder_encode(encoder, &nals, &count, &picture, &encoded);
    if (size < 0) die("x264 failed");
    if (size == 0) continue;
    const bool key = encoded.b_keyframe != 0;
    if (index == 0 && o.skip_first_keyframe) continue;
    if (o.stamp_after_encode) capture_time = std::chrono::system_clock::now();
    auto sent = windows_encoder::write_frame(
        out, std::chrono::time_point_cast<std::chrono::nanoseconds>(capture_time), key,
        std::span<const std::uint8_t>(nals[0].p_payload, std::size_t(size)));
    if (!sent) break;  // the reader has gone: the share is over
    ++written;
    keyframes += key;
    bytes += size;
    if (o.verbose)
      std::fprintf(stderr, "producer_frame index=%ld bytes=%d key=%d\n", written - 1, size, key);
  }
  x264_encoder_close(encoder);
  long asked;
  {
    std::lock_guard lock(requests.mutex);
    asked = requests.keyframe_requests;
  }
  std::fprintf(stderr, "producer_summary frames=%ld keyframes=%ld bytes=%ld keyframe_requests=%ld\n",
               written, keyframes, bytes, asked);
  std::fflush(stderr);
  // The reader thread may still sit in read(); leave without waiting for it.
  ::close(STDOUT_FILENO);
  std::_Exit(0);
}
