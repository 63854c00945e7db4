// The capture handler over the real encoder: frames go through the CPU conversion and x264 and
// come out of a pipe, where the sender's own frame reader reads them back.

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/media/x264_transform.hpp"
#include "src/bin/capture.hpp"
#include "src/bin/control_reader.hpp"
#include "src/fd_writer.hpp"
#include "tests/helper/encoder_rig.hpp"

namespace {

using namespace encoder_rig;

// Lists the type, the low five bits of the header byte, of each NAL unit after a 00 00 01 start
// code. Skipping two bytes puts the loop's ++i just after the start code. A four-byte 00 00 00 01
// code also matches, one byte later.
std::vector<int> nal_types(const std::vector<std::byte>& data) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == std::byte{0} && data[i + 1] == std::byte{0} && data[i + 2] == std::byte{1}) {
      types.push_back(std::to_integer<int>(data[i + 3]) & 0x1f);
      i += 2;
    }
  }
  return types;
}

// True if the data begins with a four-byte or three-byte start code.
bool starts_with_start_code(const std::vector<std::byte>& data) {
  const auto b = [&](std::size_t i) { return std::to_integer<int>(data[i]); };
  return (data.size() >= 4 && b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == 1) ||
         (data.size() >= 3 && b(0) == 0 && b(1) == 0 && b(2) == 1);
}

// The helper's standard output as a pipe, read on its own thread with the sender's reader.
class PipeReader {
 public:
  PipeReader() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end_ = fds[0];
    write_end_ = fds[1];
    // Reads frames until read_frame fails or returns an empty frame at end of stream. A failure
    // message is kept for finish to check.
    thread_ = std::thread([this] {
      protocol::FdStream stream(read_end_);
      for (;;) {
        auto frame = protocol::read_frame(stream);
        std::lock_guard lock(mutex_);
        if (!frame) error_ = frame.error().message;
        if (!frame || !*frame) return;
        frames_.push_back(std::move(**frame));
      }
    });
  }
  ~PipeReader() {
    // Closing the write end lets the reader reach end of stream, so the join below can return.
    close_writer();
    if (thread_.joinable()) thread_.join();
    ::close(read_end_);
  }
  int write_end() const { return write_end_; }
  // Idempotent: the -1 marks the end as already closed, so finish and the destructor can both call
  // it.
  void close_writer() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }
  // Joins the thread before returning frames_, so the reads need no lock.
  std::vector<webrtc_source::LiveFrame> finish() {
    close_writer();
    thread_.join();
    EXPECT_EQ(error_, std::nullopt);
    return frames_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  bool keyframe_at(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < frames_.size() && frames_[index].keyframe;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<webrtc_source::LiveFrame> frames_;
  std::optional<std::string> error_;
};

TEST(CaptureX264, FramesKeyframesAndPausesOnTheStream) {
  StderrCapture err;
  PipeReader pipe;
  auto media = std::make_shared<platform::media::LiveMediaSystem>(
      platform::media::X264Options{.threads = 2, .preset = {}, .vbv_buffer_frames = 1});
  app::Config config = small_config(30);
  config.width = 320;
  config.height = 240;
  config.bitrate = 1000000;
  app::SharedControls controls = config.controls;
  auto output =
      std::make_shared<app::FrameOutput>(std::make_unique<LiveFdWriter>(pipe.write_end()));
  auto made = app::Capture::create(handler_context(std::move(config), device_over(media)), output);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  app::Capture& capture = **made;

  // A moving picture, so that the encoder has something to do.
  std::vector<Picture> pictures;
  for (std::uint32_t i = 0; i < 8; ++i) {
    // The colour and the row where white starts change with i, so successive frames differ and the
    // encoder has work to do.
    pictures.emplace_back(640, 480, 0xff000000 | (i * 30) << 16 | 0x4080, kWhite, 60 * i);
  }
  // Each frame is let through the encoder before the next one comes: a frame arriving while
  // the encoder is still busy would replace the one waiting, and a slow machine would then
  // change which frames come out, not only how long they take.
  std::size_t fed = 0;
  const auto feed = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++fed) {
      const auto before = pipe.count();
      graphics_capture_api::StopHandle stop;
      ASSERT_TRUE(
          capture.on_frame_arrived(pictures[fed % pictures.size()].frame(), stop).has_value());
      // A frame counts as through once the pipe has at least one more frame than before it was
      // fed.
      ASSERT_TRUE(wait_until([&] { return pipe.count() > before; })) << "frame " << fed;
    }
  };
  feed(10);
  const std::size_t before_request = pipe.count();
  app::apply_control_line("KEYFRAME\n", controls);
  feed(3);
  // Frames read before the request are not checked. One of the next two must be a keyframe.
  EXPECT_TRUE(pipe.keyframe_at(before_request) || pipe.keyframe_at(before_request + 1))
      << "a requested keyframe comes within a frame or two";

  app::apply_control_line("PAUSE\n", controls);
  const std::size_t paused_at = pipe.count();
  const std::uint64_t captured_before_pause = capture.captured_frames();
  for (std::size_t i = 0; i < 8; ++i, ++fed) {
    graphics_capture_api::StopHandle stop;
    ASSERT_TRUE(
        capture.on_frame_arrived(pictures[fed % pictures.size()].frame(), stop).has_value());
    // Gaps of 36 ms let any frame that would slip through while paused reach the pipe before the
    // count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(36));
  }
  EXPECT_EQ(pipe.count(), paused_at) << "paused time sends nothing";
  EXPECT_EQ(capture.captured_frames(), captured_before_pause);

  app::apply_control_line("RESUME\n", controls);
  feed(4);
  EXPECT_TRUE(pipe.keyframe_at(paused_at)) << "the stream resumes with a keyframe";

  ASSERT_TRUE(capture.finish_and_report().has_value());
  // Destroying the capture comes before pipe.finish, so the encoder and writer are gone before the
  // write end is closed and the reader ends.
  made->reset();
  const auto frames = pipe.finish();
  // 17 frames were fed with 10, 3 and 4 outside the pause. At least 15 must come out.
  ASSERT_GE(frames.size(), 15u);
  EXPECT_TRUE(frames.front().keyframe);
  const auto first = nal_types(frames.front().data);
  EXPECT_NE(std::find(first.begin(), first.end(), 7), first.end()) << "SPS in the first frame";
  EXPECT_NE(std::find(first.begin(), first.end(), 5), first.end()) << "IDR in the first frame";
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(starts_with_start_code(frames[i].data)) << i;
    EXPECT_LT(now - frames[i].capture_time, std::chrono::seconds(30));
    if (i > 0) {
      EXPECT_GE(frames[i].capture_time, frames[i - 1].capture_time);
    }
    const auto types = nal_types(frames[i].data);
    // A frame's keyframe flag must agree with whether it carries an IDR unit, type 5.
    EXPECT_EQ(frames[i].keyframe, std::find(types.begin(), types.end(), 5) != types.end()) << i;
  }
  std::string summary;
  for (const auto& line : err.lines()) {
    if (line.rfind("native_encoder_summary ", 0) == 0) summary = line;
  }
  // The summary's encoded_frames must equal the number of frames read from the pipe.
  EXPECT_NE(summary.find(" encoded_frames=" + std::to_string(frames.size()) + " "),
            std::string::npos)
      << summary;
  EXPECT_EQ(err.count_prefix("error:"), 0u);
}

}  // namespace
