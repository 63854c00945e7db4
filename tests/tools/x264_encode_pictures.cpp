// Encodes generated pictures with the platform's encoder and writes the Annex B stream to a
// file, one line per output on standard output: "frame=<n> time=<100ns> keyframe=<0|1>".
// Pictures are four coloured quadrants (red, green / blue, white) letterboxed onto black,
// with a small grey square that moves so that P pictures carry something.

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <string_view>

#include "platform/media/x264_transform.hpp"
#include "tests/media/encoder_driver.hpp"

namespace {

using namespace platform::media;

// Defaults: a 1280x1024 painted source scaled into 640x360 output at 30 fps and 2,000,000 bit/s,
// 30 frames, 2 encoder threads. keyframes holds the frame indexes that are sent as keyframe
// requests, and out has no default, so it must be given.
struct Options {
  Size source{1280, 1024};
  Size size{640, 360};
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 2'000'000;
  int frames = 30;
  int threads = 2;
  std::set<int> keyframes;
  std::string out;
};

// Succeeds only when the whole text is a decimal number that fits in 32 bits; an empty string, a
// sign, trailing characters or overflow all fail.
bool parse_number(std::string_view text, std::uint32_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// Splits at the first 'x': "640x360" gives 640 and 360, while "640x" fails because the height is
// empty.
bool parse_size(std::string_view text, Size& size) {
  auto x = text.find('x');
  return x != std::string_view::npos && parse_number(text.substr(0, x), size.width) &&
         parse_number(text.substr(x + 1), size.height);
}

// Options are read as name/value pairs; a final name with no value after it is skipped, because
// the loop needs i + 1 < argc. It succeeds only when an output file was named and fps is nonzero,
// since run divides by fps.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i], value = argv[i + 1];
    std::uint32_t number = 0;
    bool ok = true;
    if (name == "--source") ok = parse_size(value, options.source);
    else if (name == "--size") ok = parse_size(value, options.size);
    else if (name == "--fps") ok = parse_number(value, options.fps);
    else if (name == "--bitrate") ok = parse_number(value, options.bitrate);
    else if (name == "--frames" && (ok = parse_number(value, number))) options.frames = int(number);
    else if (name == "--threads" && (ok = parse_number(value, number))) options.threads = int(number);
    else if (name == "--keyframe-at" && (ok = parse_number(value, number))) options.keyframes.insert(int(number));
    else if (name == "--out") options.out = value;
    else ok = false;
    if (!ok) {
      std::cerr << "bad option " << name << "\n";
      return false;
    }
  }
  return !options.out.empty() && options.fps > 0;
}

// Centred, undistorted placement of the source in the output.
Rect letterbox(Size source, Size output) {
  // Compares aspect ratios by cross-multiplying in 64 bits: a wider source keeps the full output
  // width and shortens the height, otherwise the height is kept. For 1280x1024 into 640x360, 1280
  // * 360 = 460800 is not greater than 640 * 1024 = 655360, so w = 1280 * 360 / 1024 = 450.
  std::uint64_t w = output.width, h = output.height;
  if (std::uint64_t{source.width} * output.height > std::uint64_t{output.width} * source.height) {
    h = std::uint64_t{source.height} * output.width / source.width;
  } else {
    w = std::uint64_t{source.width} * output.height / source.height;
  }
  // Continuing the example, left = (640 - 450) / 2 = 95 and top = 0, giving {95, 0, 545, 360}; the
  // integer halving leaves any odd spare pixel on the right or bottom.
  auto left = static_cast<std::uint32_t>((output.width - w) / 2);
  auto top = static_cast<std::uint32_t>((output.height - h) / 2);
  return {left, top, left + static_cast<std::uint32_t>(w), top + static_cast<std::uint32_t>(h)};
}

void paint(BgraFrame& frame, int index) {
  const Size size = frame.size();
  // The grey square has side width / 16 and moves 2 pixels right per frame, wrapping modulo the
  // width: for a 1280-wide frame it is 80 pixels and starts at x = 640 - 40 = 600, so frame i
  // begins at 600 + 2i.
  const std::uint32_t square = size.width / 16;
  const std::uint32_t square_x = (size.width / 2 - square / 2 + index * 2) % size.width;
  const std::uint32_t square_y = size.height / 2 - square / 2;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    std::uint8_t* row = frame.row(y);
    for (std::uint32_t x = 0; x < size.width; ++x) {
      // Quadrants: top left red, top right green, bottom left blue, bottom right white; the grey
      // square is painted over whichever quadrant it covers.
      const bool right = x >= size.width / 2, bottom = y >= size.height / 2;
      std::uint8_t r = 0, g = 0, b = 0;
      if (!bottom && !right) r = 255;
      else if (!bottom) g = 255;
      else if (!right) b = 255;
      else r = g = b = 255;
      if (x >= square_x && x < square_x + square && y >= square_y && y < square_y + square) {
        r = g = b = 128;
      }
      // Bytes are written in B, G, R, A order with alpha always 255.
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = r;
      row[4 * x + 3] = 255;
    }
  }
}

// Configures the encoder, the scaling processor and the driver in turn, then encodes every frame
// and writes the outputs; any failure returns 1, most after check has printed the error message.
int run(const Options& options) {
  LiveMediaSystem system(X264Options{.threads = options.threads});
  auto encoders = system.enumerate_h264_encoders();
  // Only the first enumerated encoder is used; an empty list or a null first entry counts as no
  // encoder.
  if (encoders.empty() || !encoders.front()) return std::cerr << "no encoder\n", 1;
  auto transform = encoders.front()->activate();
  if (!transform) return std::cerr << transform.error().message << "\n", 1;
  EncoderTransform& encoder = **transform;
  auto check = [](const Result<void>& result) {
    if (!result) std::cerr << "error: " << result.error().message << "\n";
    return result.has_value();
  };
  // Codec values are set first, then the output type, then the input type; the || chain stops at
  // the first failure, and check prints its message.
  if (!check(encoder.set_codec_value(CodecProperty::rate_control_mode, std::uint32_t{0})) ||
      !check(encoder.set_codec_value(CodecProperty::mean_bitrate, options.bitrate)) ||
      !check(encoder.set_codec_value(CodecProperty::low_latency_mode, true)) ||
      !check(encoder.set_output_type({VideoFormat::h264, options.size, options.fps,
                                      options.bitrate, H264Profile::baseline, 0u,
                                      options.fps})) ||
      !check(encoder.set_input_type({VideoFormat::nv12, options.size, options.fps}))) {
    return 1;
  }
  auto device = system.create_device({});
  if (!device) return 1;
  // The processor scales source-sized frames to the output size, placing the picture in the
  // letterbox rectangle on a black background.
  auto processor = (*device)->create_video_processor({options.source, options.size, options.fps});
  if (!processor) return std::cerr << processor.error().message << "\n", 1;
  (*processor)->set_destination_rect(letterbox(options.source, options.size));
  (*processor)->set_background({0, 0, 0});
  auto frame = BgraFrame::create(options.source);
  if (!frame) return 1;

  media_test::EncoderDriver driver(encoder);
  if (!check(driver.start())) return 1;
  // Times are in 100 ns units: at 30 fps each frame lasts 10,000,000 / 30 = 333333, and frame i
  // starts at 333333 * i. The division truncates when fps does not divide ten million.
  const MediaTime duration{10'000'000 / options.fps};
  for (int i = 0; i < options.frames; ++i) {
    // A fresh surface per frame: the encoder may still read the previous one.
    auto surface = (*device)->create_nv12_surface(options.size);
    if (!surface) return std::cerr << surface.error().message << "\n", 1;
    paint(*frame, i);
    if (!check((*processor)->process(frame->view(), *surface))) return 1;
    // A keyframe is requested only for frame indexes named with --keyframe-at.
    if (!check(driver.submit({surface->share(), duration * i, duration},
                             options.keyframes.contains(i)))) {
      return 1;
    }
  }
  // Every output is drained before the file is written, so the file holds the samples concatenated
  // in the driver's order. index counts output samples, not submitted frames.
  if (!check(driver.drain())) return 1;
  std::ofstream out(options.out, std::ios::binary);
  int index = 0;
  for (const OutputSample& sample : driver.outputs()) {
    out.write(reinterpret_cast<const char*>(sample.data.data()),
              static_cast<std::streamsize>(sample.data.size()));
    std::cout << "frame=" << index++ << " time=" << sample.time.count()
              << " keyframe=" << (sample.clean_point.value_or(0) != 0 ? 1 : 0) << "\n";
  }
  // Returns 1 when the file could not be opened or a write failed.
  return out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // A parse failure prints usage and exits with 2, apart from the 1 that run returns for its own
  // failures.
  if (!parse(argc, argv, options)) {
    std::cerr << "usage: x264_encode_pictures --out FILE [--source WxH] [--size WxH] [--fps N]"
                 " [--bitrate N] [--frames N] [--threads N] [--keyframe-at N]...\n";
    return 2;
  }
  return run(options);
}
