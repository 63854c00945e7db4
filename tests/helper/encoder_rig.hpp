/*
 * Gives the encoder tests their shared tooling. StderrCapture swaps fd 2 for a temporary file and
 * keeps the text readable after restoring it. MemoryWriter collects what the encoder writes, and
 * read_frames parses those bytes back through MemoryStream with protocol::read_frame. device_over
 * and handler_context build the device and context a capture handler receives, Picture yields
 * frame::Frame views over its own pixels, and wait_until polls for work done on other threads.
 */
#pragma once

// Shared pieces of the helper's encoder tests: standard error caught in a file, frames caught in
// memory, a media device over any backend, captured frames of one colour, and waiting for
// something another thread does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "capture/src/d3d11.hpp"
#include "capture/src/frame.hpp"
#include "capture/src/graphics_capture_api.hpp"
#include "platform/media/image.hpp"
#include "platform/media/media_system.hpp"
#include "sender/src/protocol.hpp"
#include "src/bin/config.hpp"
#include "src/bin/frame_output.hpp"

namespace encoder_rig {

// Sends standard error (fd 2) to a temporary file while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    // Flushing first sends text still buffered for the old stderr there rather than into the file.
    // The saved duplicate lets restore put fd 2 back.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizer reports go to the real standard error, not into the caught text.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(saved_)));
#endif
  }
  ~StderrCapture() { restore(); }
  // A second call, including the one from the destructor, returns at once because saved_ is -1
  // after the first.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    // The text is read before the file is closed and kept in closed_text_, so text() and lines()
    // still work afterwards.
    std::string all = text();
    ::dup2(saved_, STDERR_FILENO);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(STDERR_FILENO)));
#endif
    ::close(saved_);
    saved_ = -1;
    std::fclose(file_);
    file_ = nullptr;
    closed_text_ = all;
    // What the code under test printed helps to read a failure.
    if (::testing::Test::HasFailure()) std::fputs(all.c_str(), stderr);
  }
  std::string text() {
    if (!file_) return closed_text_;
    std::string all;
    char buffer[4096];
    // pread from offset 0 reads the whole file on each call without moving the position the
    // redirected stderr writes at.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return all;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::size_t count_prefix(const std::string& prefix) {
    std::size_t n = 0;
    // rfind at position 0 matches only at the start, so this counts the lines that begin with
    // prefix.
    for (const auto& line : lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
  std::string closed_text_;
};

// Frames written by the encoder, kept in memory.
class MemoryWriter final : public ByteWriter {
 public:
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    // The encoder thread writes while the test thread reads bytes(), so both take the lock, and
    // bytes() returns a copy.
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
};

class MemoryStream final : public protocol::ByteStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read_some(std::span<std::byte> buffer) override {
    // Returns 0 once all bytes are read, and the reader takes that as the end of the stream.
    const std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    if (n == 0) return n;
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Reads back every whole frame with the sender's own reader; a broken stream fails the test.
inline std::vector<webrtc_source::LiveFrame> read_frames(std::vector<std::uint8_t> bytes) {
  MemoryStream stream(std::move(bytes));
  std::vector<webrtc_source::LiveFrame> frames;
  for (;;) {
    auto frame = protocol::read_frame(stream);
    EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().message);
    // Stops on an error, already reported above, or on an empty result at the end of the bytes.
    if (!frame || !*frame) return frames;
    frames.push_back(std::move(**frame));
  }
}

inline std::shared_ptr<d3d11::Device> device_over(
    std::shared_ptr<platform::media::MediaSystem> media) {
  // The device gets default options. A failed creation is reported before the value is taken.
  auto video = media->create_device({});
  EXPECT_TRUE(video.has_value());
  return std::make_shared<d3d11::Device>(d3d11::Device{std::move(media), std::move(*video)});
}

inline graphics_capture_api::HandlerContext<app::Config> handler_context(
    app::Config config, std::shared_ptr<d3d11::Device> device) {
  return {std::move(config), std::move(device), std::make_shared<d3d11::DeviceContext>()};
}

// A captured picture of one BGRA colour, or of two colours split at row `split`.
class Picture {
 public:
  Picture(std::uint32_t width, std::uint32_t height, std::uint32_t bgra_top,
          std::uint32_t bgra_bottom = 0, std::optional<std::uint32_t> split = std::nullopt)
      : width_(width), height_(height), pixels_(std::size_t{width} * height) {
    for (std::uint32_t y = 0; y < height; ++y) {
      // Rows from split onward take the bottom colour. Without split, every row takes the top
      // colour.
      const std::uint32_t value = split && y >= *split ? bgra_bottom : bgra_top;
      std::fill_n(pixels_.begin() + std::ptrdiff_t{y} * width, width, value);
    }
  }
  frame::Frame frame() const {
    frame::Frame f;
    // The frame points into pixels_, so the Picture must outlive every frame it returns.
    f.pixels = std::as_bytes(std::span(pixels_));
    // Rows are packed with no padding, at 4 bytes per pixel.
    f.stride = std::size_t{width_} * 4;
    f.width = width_;
    f.height = height_;
    // The timestamp counts 100-nanosecond ticks of the steady clock.
    f.timestamp =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    f.color_format = 87;
    return f;
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint32_t> pixels_;
};

// Little-endian BGRA words.
inline constexpr std::uint32_t kWhite = 0xffffffff;
inline constexpr std::uint32_t kRed = 0xffff0000;
inline constexpr std::uint32_t kGrey = 0xff808080;

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // done is checked before the deadline, so a condition that holds at the last poll still counts.
  // Polling repeats every 2 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives a small 64 by 48 picture and 600 seconds before the duration runs out.
inline app::Config small_config(std::uint32_t fps = 30) {
  app::Config config;
  config.width = 64;
  config.height = 48;
  config.fps = fps;
  config.bitrate = 500000;
  config.duration = app::Seconds(600);
  return config;
}

}  // namespace encoder_rig
