// The helper's time per 1080p frame, from the capture callback to the frame on the output
// (conversion to NV12, the encoder state, x264 on 4 threads), beside raw x264 encoding the same
// pictures in the same run; frames arrive at 60 fps. Counters: mean and p95 milliseconds of
// both, and the ratio of the means (goal at most 1.15; p95 goal under 16.7 ms). A third
// reference converts and encodes on the calling thread with no encoder state between, which
// shows what the threads and the mailbox cost apart from the CPU conversion of this platform.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <x264.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/media/cpu_device.hpp"
#include "platform/media/x264_transform.hpp"
#include "src/bin/capture.hpp"

namespace {

using namespace platform::media;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kBitrate = 8'000'000;
constexpr int kThreads = 4;

// A desktop-like picture: flat areas, hard edges and some texture, moved by `shift`.
BgraFrame desktop(int shift) {
  auto frame = BgraFrame::create({kWidth, kHeight});
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = frame->row(y);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint32_t cell = ((x + shift) / 64 + y / 48) % 5;
      const auto texture = static_cast<std::uint8_t>((x * 7 + y * 13 + shift) & 31);
      row[4 * x] = static_cast<std::uint8_t>(cell * 50 + texture);
      row[4 * x + 1] = static_cast<std::uint8_t>(200 - cell * 30);
      row[4 * x + 2] = static_cast<std::uint8_t>((x / 8 + y / 8) % 2 ? 240 : cell * 40);
      row[4 * x + 3] = 255;
    }
  }
  return std::move(*frame);
}

// Counts whole frames as the event thread flushes them, and notes when the last one left.
class CountingWriter final : public ByteWriter {
 public:
  Result<void> write_all(std::span<const std::uint8_t>) override { return {}; }
  Result<void> flush() override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    ++frames_;
    last_flush_ = now;
    changed_.notify_all();
    return {};
  }
  // The time at which frame number `count` was flushed.
  Clock::time_point wait_for(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return frames_ >= count; });
    return last_flush_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t frames_ = 0;
  Clock::time_point last_flush_;
};

// x264 set up as the encoder transform sets itself up for the helper.
struct RawX264 {
  RawX264() {
    x264_param_t param;
    x264_param_default_preset(&param, x264_preset_for(33), "zerolatency");
    param.i_log_level = X264_LOG_ERROR;
    param.i_threads = kThreads;
    param.b_sliced_threads = 1;
    param.i_width = kWidth;
    param.i_height = kHeight;
    param.i_csp = X264_CSP_NV12;
    param.i_fps_num = kFps;
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = kFps;
    param.b_vfr_input = 0;
    param.i_keyint_max = kFps;
    param.i_scenecut_threshold = 0;
    param.i_bframe = 0;
    param.rc.i_lookahead = 0;
    param.i_sync_lookahead = 0;
    param.rc.b_mb_tree = 0;
    const int kbps = kBitrate / 1000;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = kbps;
    param.rc.i_vbv_max_bitrate = kbps;
    param.rc.i_vbv_buffer_size = kbps / static_cast<int>(kFps);
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    x264_param_apply_profile(&param, "baseline");
    encoder = x264_encoder_open(&param);
  }
  ~RawX264() {
    if (encoder) x264_encoder_close(encoder);
  }
  void encode(const Nv12Image& picture) {
    x264_picture_t input;
    x264_picture_init(&input);
    input.img.i_csp = X264_CSP_NV12;
    input.img.i_plane = 2;
    input.img.plane[0] = const_cast<std::uint8_t*>(picture.y());
    input.img.i_stride[0] = static_cast<int>(picture.y_stride());
    input.img.plane[1] = const_cast<std::uint8_t*>(picture.uv());
    input.img.i_stride[1] = static_cast<int>(picture.uv_stride());
    input.i_pts = pts++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t output;
    benchmark::DoNotOptimize(x264_encoder_encode(encoder, &nals, &count, &input, &output));
  }
  x264_t* encoder = nullptr;
  std::int64_t pts = 0;
};

double mean_ms(const std::vector<double>& samples) {
  return std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
}

double p95_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t rank = (samples.size() * 95 + 99) / 100;
  return samples[std::max<std::size_t>(rank, 1) - 1];
}

// The helper's diagnostic lines would drown the report.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_HelperFrameVsRawX264_1080p60(benchmark::State& state) {
  std::vector<BgraFrame> frames;
  std::vector<std::shared_ptr<Nv12Image>> pictures;
  LiveDevice device;
  auto processor = device.create_video_processor({{kWidth, kHeight}, {kWidth, kHeight}, kFps});
  for (int i = 0; i < 8; ++i) {
    frames.push_back(desktop(i * 4));
    auto surface = device.create_nv12_surface({kWidth, kHeight});
    (void)(*processor)->process(frames.back().view(), *surface);
    pictures.push_back(std::const_pointer_cast<Nv12Image>(surface->share()));
  }

  std::vector<double> helper_samples;
  std::vector<double> raw_samples;
  std::vector<double> convert_encode_samples;
  std::vector<double> callback_samples;
  auto scratch = device.create_nv12_surface({kWidth, kHeight});
  {
    QuietStderr quiet;
    auto media = std::make_shared<LiveMediaSystem>(
        X264Options{.threads = kThreads, .preset = {}, .vbv_buffer_frames = 1});
    auto video = media->create_device({});
    auto writer_owned = std::make_unique<CountingWriter>();
    CountingWriter& writer = *writer_owned;
    app::Config config;
    config.width = kWidth;
    config.height = kHeight;
    config.fps = kFps;
    config.bitrate = kBitrate;
    config.duration = app::Seconds(3600);
    auto capture = app::Capture::create(
        {std::move(config),
         std::make_shared<d3d11::Device>(d3d11::Device{media, std::move(*video)}),
         std::make_shared<d3d11::DeviceContext>()},
        std::make_shared<app::FrameOutput>(std::move(writer_owned)));
    if (!capture) {
      state.SkipWithError(capture.error().message.c_str());
      return;
    }
    // Each reference has its own encoder, so each sees the helper's sequence at the helper's rate.
    RawX264 raw;
    RawX264 raw_after_convert;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / kFps);
    auto next = Clock::now();
    std::uint64_t index = 0;
    for (auto _ : state) {
      std::this_thread::sleep_until(next);
      next += period;
      const BgraFrame& bgra = frames[index % frames.size()];
      frame::Frame frame;
      frame.pixels = std::as_bytes(std::span(bgra.view().data, bgra.stride() * kHeight));
      frame.stride = bgra.stride();
      frame.width = kWidth;
      frame.height = kHeight;
      frame.timestamp =
          std::chrono::duration_cast<MediaTime>(Clock::now().time_since_epoch()).count();
      graphics_capture_api::StopHandle stop;
      const auto start = Clock::now();
      if (!(*capture)->on_frame_arrived(frame, stop)) {
        state.SkipWithError("the capture handler failed");
        break;
      }
      callback_samples.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      const auto written = writer.wait_for(++index);
      helper_samples.push_back(std::chrono::duration<double, std::milli>(written - start).count());

      const auto raw_start = Clock::now();
      raw.encode(*pictures[(index - 1) % pictures.size()]);
      raw_samples.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - raw_start).count());

      const auto both_start = Clock::now();
      (void)(*processor)->process(bgra.view(), *scratch);
      raw_after_convert.encode(scratch->image());
      convert_encode_samples.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - both_start).count());
    }
    (void)(*capture)->finish_and_report();
  }
  if (helper_samples.empty()) return;
  // The first frames warm the encoders up.
  const std::size_t skip = std::min<std::size_t>(10, helper_samples.size() / 4);
  helper_samples.erase(helper_samples.begin(),
                       helper_samples.begin() + static_cast<std::ptrdiff_t>(skip));
  raw_samples.erase(raw_samples.begin(), raw_samples.begin() + static_cast<std::ptrdiff_t>(skip));
  convert_encode_samples.erase(convert_encode_samples.begin(),
                               convert_encode_samples.begin() + static_cast<std::ptrdiff_t>(skip));
  state.counters["helper_ms"] = mean_ms(helper_samples);
  state.counters["raw_x264_ms"] = mean_ms(raw_samples);
  state.counters["ratio"] = mean_ms(helper_samples) / mean_ms(raw_samples);
  state.counters["helper_p95_ms"] = p95_ms(helper_samples);
  state.counters["raw_x264_p95_ms"] = p95_ms(raw_samples);
  state.counters["convert_encode_ms"] = mean_ms(convert_encode_samples);
  state.counters["helper_callback_ms"] = mean_ms(callback_samples);
  state.counters["ratio_vs_convert_encode"] =
      mean_ms(helper_samples) / mean_ms(convert_encode_samples);
}
BENCHMARK(BM_HelperFrameVsRawX264_1080p60)->Iterations(600)->Unit(benchmark::kMillisecond);

}  // namespace
