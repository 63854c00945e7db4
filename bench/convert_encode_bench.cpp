// 1080p BGRA to NV12 conversion, and x264 encoding at 1080p, 60 fps, 20 Mbit/s, 4 threads.
// Times are per frame.

#include <benchmark/benchmark.h>

#include "platform/media/cpu_device.hpp"
#include "platform/media/x264_transform.hpp"
#include "tests/media/encoder_driver.hpp"

namespace {

using namespace platform::media;

constexpr Size hd{1920, 1080};

// A desktop-like picture: flat areas, hard edges and some texture.
BgraFrame desktop(Size size, int shift) {
  auto frame = BgraFrame::create(size);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    std::uint8_t* row = frame->row(y);
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const std::uint32_t cell = ((x + shift) / 64 + y / 48) % 5;
      const std::uint8_t texture = static_cast<std::uint8_t>((x * 7 + y * 13 + shift) & 31);
      row[4 * x] = static_cast<std::uint8_t>(cell * 50 + texture);
      row[4 * x + 1] = static_cast<std::uint8_t>(200 - cell * 30);
      row[4 * x + 2] = static_cast<std::uint8_t>((x / 8 + y / 8) % 2 ? 240 : cell * 40);
      row[4 * x + 3] = 255;
    }
  }
  return std::move(*frame);
}

void convert_1080p(benchmark::State& state, Size source, std::optional<Rect> destination) {
  LiveDevice device;
  auto processor = device.create_video_processor({source, hd, 60});
  (*processor)->set_destination_rect(destination);
  auto surface = device.create_nv12_surface(hd);
  auto frame = desktop(source, 0);
  for (auto _ : state) {
    auto done = (*processor)->process(frame.view(), *surface);
    benchmark::DoNotOptimize(done);
  }
}

void BM_ConvertBgraToNv12_1080p(benchmark::State& state) { convert_1080p(state, hd, std::nullopt); }
BENCHMARK(BM_ConvertBgraToNv12_1080p)->Unit(benchmark::kMillisecond);

// A 1920x1200 display scaled into 1080p with bars at the sides.
void BM_ScaleConvert_1200pInto1080p(benchmark::State& state) {
  convert_1080p(state, {1920, 1200}, Rect{96, 0, 1824, 1080});
}
BENCHMARK(BM_ScaleConvert_1200pInto1080p)->Unit(benchmark::kMillisecond);

// The preset follows the quality-versus-speed value 33 that the helper sets, unless named.
void x264_encode(benchmark::State& state, const char* preset) {
  auto transform = make_x264_transform(X264Options{.threads = 4, .preset = preset});
  transform->set_codec_value(CodecProperty::rate_control_mode, std::uint32_t{0});
  transform->set_codec_value(CodecProperty::mean_bitrate, std::uint32_t{20'000'000});
  transform->set_codec_value(CodecProperty::quality_vs_speed, std::uint32_t{33});
  transform->set_codec_value(CodecProperty::low_latency_mode, true);
  transform->set_output_type({VideoFormat::h264, hd, 60, 20'000'000u, H264Profile::baseline,
                              0u, 60u});
  transform->set_input_type({VideoFormat::nv12, hd, 60});
  LiveDevice device;
  auto processor = device.create_video_processor({hd, hd, 60});
  // Moving content, converted ahead of time so that only the encoder is measured.
  std::vector<Nv12Surface> pictures;
  for (int i = 0; i < 8; ++i) {
    auto surface = device.create_nv12_surface(hd);
    auto frame = desktop(hd, i * 4);
    (*processor)->process(frame.view(), *surface);
    pictures.push_back(std::move(*surface));
  }
  media_test::EncoderDriver driver(*transform);
  if (!driver.start()) state.SkipWithError("the encoder did not start");
  std::int64_t index = 0;
  const MediaTime duration{166666};
  for (auto _ : state) {
    // One input at a time and wait for its output: the latency of one picture.
    const std::size_t before = driver.outputs().size();
    auto submitted = driver.submit(
        {pictures[index % pictures.size()].share(), duration * index, duration});
    if (!submitted) state.SkipWithError(submitted.error().message.c_str());
    while (driver.outputs().size() == before) std::this_thread::yield();
    ++index;
  }
  driver.drain();
  std::size_t bytes = 0;
  for (const auto& output : driver.outputs()) bytes += output.data.size();
  state.counters["mbit_per_s_at_60fps"] =
      static_cast<double>(bytes) * 8 * 60 / static_cast<double>(std::max<std::int64_t>(index, 1)) / 1e6;
}
BENCHMARK_CAPTURE(x264_encode, 1080p60_20Mbps_4Threads, "")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(x264_encode, 1080p60_20Mbps_4Threads_superfast, "superfast")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
