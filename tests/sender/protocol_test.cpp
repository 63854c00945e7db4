/*
 * Tests the reader for the encoder helper's framed output. Each frame is an 8-byte magic, a
 * little-endian 4-byte payload length, an 8-byte capture time in nanoseconds and 4-byte flags,
 * followed by the payload. frame_bytes builds that layout by hand, and the first test checks it
 * against windows_encoder::write_frame. read_frame yields an error, no frame at a clean end, or
 * one frame, and the queue, pipe and stdin tests run it through read_frames_into_queue,
 * drain_frames_into_queue, read_helper_output and StdinStream.
 */
#include "sender/src/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "src/frame_stream.hpp"

using protocol::FrameQueue;
using webrtc_source::CaptureTime;
using webrtc_source::LiveFrame;

namespace {

// length overrides the header's size field, so refused sizes can be tried without building such a
// payload; magic can be replaced with a wrong one.
std::vector<std::byte> frame_bytes(std::vector<std::byte> payload, std::uint64_t nanoseconds,
                                   std::uint32_t flags, std::string_view magic = "QVRN2641",
                                   std::optional<std::uint32_t> length = std::nullopt) {
  std::vector<std::byte> bytes;
  for (char c : magic) bytes.push_back(std::byte(c));
  const auto put = [&](std::uint64_t value, int size) {
    // Writes the value low byte first.
    for (int i = 0; i < size; ++i) bytes.push_back(std::byte(value >> (8 * i)));
  };
  put(length.value_or(static_cast<std::uint32_t>(payload.size())), 4);
  put(nanoseconds, 8);
  put(flags, 4);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<std::byte> payload_of(std::size_t size) {
  std::vector<std::byte> payload(size);
  // A pattern that changes with the index, so that a lost or reordered byte shows up in
  // comparisons.
  for (std::size_t i = 0; i < size; ++i) payload[i] = std::byte(i * 7 + 3);
  return payload;
}

std::vector<std::byte> join(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Hands out the bytes at most `chunk` at a time, as a pipe may.
class MemoryStream final : public protocol::ByteStream {
 public:
  // The default chunk of 5 spreads a 24-byte header over five reads, which exercises partial
  // reads.
  explicit MemoryStream(std::vector<std::byte> bytes, std::size_t chunk = 5)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  Result<std::size_t> read_some(std::span<std::byte> buffer) override {
    // A count of 0 at the end is how the stream reports its end.
    const std::size_t count = std::min({buffer.size(), chunk_, bytes_.size() - position_});
    if (count > 0) std::memcpy(buffer.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  std::size_t left() const { return bytes_.size() - position_; }

 private:
  std::vector<std::byte> bytes_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

class VectorWriter final : public ByteWriter {
 public:
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    for (auto b : bytes) written.push_back(std::byte(b));
    return {};
  }
  std::vector<std::byte> written;
};

// Views the same bytes as uint8 without copying, because write_frame takes a uint8 span.
std::span<const std::uint8_t> as_u8(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

class FailingStream final : public protocol::ByteStream {
 public:
  Result<std::size_t> read_some(std::span<std::byte>) override {
    return fail("Input/output error");
  }
};

std::string error_of(std::vector<std::byte> bytes) {
  MemoryStream stream(std::move(bytes));
  auto frame = protocol::read_frame(stream);
  return frame ? "no error" : frame.error().message;
}

}  // namespace

TEST(ReadFrame, RoundTripsWhatTheHelperWrites) {
  using std::chrono::nanoseconds;
  const auto first = payload_of(100000);
  const auto second = payload_of(1);
  // A time far from the epoch fills the upper bytes of the 8-byte field.
  const std::chrono::sys_time<nanoseconds> late{nanoseconds(1'234'567'890'123'456'700)};
  VectorWriter writer;
  ASSERT_TRUE(windows_encoder::write_frame(writer, late, true, as_u8(first)));
  ASSERT_TRUE(
      windows_encoder::write_frame(writer, std::chrono::sys_seconds{}, false, as_u8(second)));
  EXPECT_EQ(writer.written,
            join({frame_bytes(first, 1'234'567'890'123'456'700, 1), frame_bytes(second, 0, 0)}))
      << "the test's own frames have the helper's layout";
  // Reads of at most 4096 bytes make the 100000-byte payload arrive in many pieces.
  MemoryStream stream(writer.written, 4096);
  auto frame = protocol::read_frame(stream);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->data, first);
  EXPECT_TRUE((*frame)->keyframe);
  EXPECT_EQ((*frame)->capture_time, late);
  frame = protocol::read_frame(stream);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->data, second);
  EXPECT_FALSE((*frame)->keyframe);
  EXPECT_EQ((*frame)->capture_time, CaptureTime{}) << "a time of 0 is the epoch itself";
  frame = protocol::read_frame(stream);
  ASSERT_TRUE(frame);
  // After the last frame, the clean end gives no frame rather than an error.
  EXPECT_FALSE(*frame);
}

TEST(ReadFrame, TakesOnlyBitZeroOfTheFlags) {
  for (auto [flags, keyframe] :
       {std::pair{1u, true}, {0xFFFFFFFFu, true}, {2u, false}, {0u, false}}) {
    MemoryStream stream(frame_bytes(payload_of(3), 5, flags));
    auto frame = protocol::read_frame(stream);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->keyframe, keyframe) << flags;
  }
}

TEST(ReadFrame, AnEndBeforeOrInsideAHeaderIsClean) {
  const auto whole = frame_bytes(payload_of(8), 1, 1);
  // Cuts at 0, 1, 10 and 23 bytes all fall inside the 24-byte header and end cleanly with no
  // frame.
  for (std::size_t cut : {0u, 1u, 10u, 23u}) {
    MemoryStream stream({whole.begin(), whole.begin() + cut});
    auto frame = protocol::read_frame(stream);
    ASSERT_TRUE(frame) << cut;
    EXPECT_FALSE(*frame) << cut;
  }
}

TEST(ReadFrame, RefusesBrokenStreams) {
  const auto whole = frame_bytes(payload_of(8), 1, 1);
  // A whole header with no payload, or a payload four bytes short, is an error, unlike a cut
  // header.
  EXPECT_EQ(error_of({whole.begin(), whole.begin() + 24}), "failed to fill whole buffer");
  EXPECT_EQ(error_of({whole.begin(), whole.end() - 4}), "failed to fill whole buffer");
  EXPECT_EQ(error_of(frame_bytes(payload_of(8), 1, 1, "QVRN2642")), "invalid encoder frame magic");
  EXPECT_EQ(error_of(frame_bytes(payload_of(8), 1, 1, "RIFF0000")), "invalid encoder frame magic");
  // A size of zero and sizes above 16777216 are refused, and the next test shows that 16777216
  // itself is accepted.
  EXPECT_EQ(error_of(frame_bytes({}, 1, 1)), "invalid encoder frame size");
  EXPECT_EQ(error_of(frame_bytes({}, 1, 1, "QVRN2641", 16777217)), "invalid encoder frame size");
  EXPECT_EQ(error_of(frame_bytes({}, 1, 1, "QVRN2641", 0xFFFFFFFF)), "invalid encoder frame size");
  FailingStream failing;
  EXPECT_EQ(protocol::read_frame(failing).error().message, "Input/output error");
}

TEST(ReadFrame, AcceptsTheLargestPayload) {
  const auto payload = payload_of(16777216);
  MemoryStream stream(frame_bytes(payload, 1, 0), 1 << 20);
  auto frame = protocol::read_frame(stream);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->data, payload);
}

TEST(ReadFramesIntoQueue, StopsAtTheFirstFrameAClosedQueueRefuses) {
  FrameQueue queue(1);
  queue.close();
  const auto one = frame_bytes(payload_of(4), 1, 1);
  MemoryStream stream(join({one, one, one}));
  // With the queue closed, the first frame is read and refused and the call returns success,
  // leaving the other two frames unread.
  EXPECT_TRUE(protocol::read_frames_into_queue(stream, queue));
  EXPECT_EQ(stream.left(), 2 * one.size()) << "nothing more is read";

  MemoryStream drained(join({one, one, one}));
  // drain_frames_into_queue reads all three frames even though every one is refused.
  EXPECT_TRUE(protocol::drain_frames_into_queue(drained, queue));
  EXPECT_EQ(drained.left(), 0u) << "the helper's output is read to its end";
}

TEST(ReadFramesIntoQueue, PassesFramesOnAndReportsTheEnd) {
  FrameQueue queue(1);
  MemoryStream stream(join({frame_bytes(payload_of(4), 1, 1), frame_bytes(payload_of(5), 2, 0)}));
  // With capacity 1 each push waits for the test thread's pop, and the queue is closed after the
  // end so that the pop loop stops.
  std::thread consumer_side([&] {
    EXPECT_TRUE(protocol::read_frames_into_queue(stream, queue));
    queue.close();
  });
  std::vector<LiveFrame> got;
  // pop returns nothing when the queue is empty, so this loop polls until the queue is closed and
  // empty.
  while (!queue.is_closed_and_empty()) {
    if (auto frame = queue.pop()) got.push_back(std::move(*frame));
  }
  consumer_side.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data, payload_of(5));

  MemoryStream broken(frame_bytes(payload_of(4), 1, 1, "XXXXXXXX"));
  // The queue is closed by now, but the bad magic is reported as an error before any frame would
  // be offered.
  EXPECT_EQ(protocol::read_frames_into_queue(broken, queue).error().message,
            "invalid encoder frame magic");
}

class HelperOutput : public testing::Test {
 protected:
  // Runs the frame-reader thread body over a pipe fed with `bytes`; returns its stderr.
  std::string read_over_pipe(std::vector<std::byte> bytes) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    platform::UniqueFd read_end(ends[0]), write_end(ends[1]);
    std::thread writer([&] {
      EXPECT_TRUE(platform::write_all(write_end.get(), bytes));
      write_end.reset();
    });
    testing::internal::CaptureStderr();
    std::thread reader([&] { protocol::read_helper_output(std::move(read_end), queue); });
    while (!queue->is_closed_and_empty()) {
      if (auto frame = queue->pop()) frames.push_back(std::move(*frame));
    }
    reader.join();
    writer.join();
    return testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(1);
  std::vector<LiveFrame> frames;
};

TEST_F(HelperOutput, ACleanEndClosesTheQueueSilently) {
  const auto payload = payload_of(70000);  // more than a pipe holds at once
  EXPECT_EQ(read_over_pipe(join({frame_bytes(payload, 7, 1), frame_bytes(payload, 8, 0)})), "");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, payload);
  EXPECT_EQ(frames[1].capture_time.time_since_epoch().count(), 8);
}

TEST_F(HelperOutput, ABrokenStreamIsReportedOnce) {
  const auto good = frame_bytes(payload_of(10), 1, 1);
  // The reason is the error message with spaces turned into underscores, printed once, and the
  // good frame before it is still delivered.
  EXPECT_EQ(read_over_pipe(join({good, frame_bytes(payload_of(10), 1, 1, "qvrn2641")})),
            "encoder_protocol_error reason=invalid_encoder_frame_magic\n");
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(HelperOutput, AStreamCutInsideAPayloadIsReported) {
  const auto good = frame_bytes(payload_of(10), 1, 1);
  // A payload one byte short is reported, and no frame is delivered.
  EXPECT_EQ(read_over_pipe({good.begin(), good.end() - 1}),
            "encoder_protocol_error reason=failed_to_fill_whole_buffer\n");
  EXPECT_TRUE(frames.empty());
}

TEST(StdinStream, ReadsFramesFromStandardInput) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // fd 0 is replaced by the pipe's read end through dup2 and restored from saved at the end, since
  // StdinStream reads standard input itself.
  platform::UniqueFd saved(::dup(STDIN_FILENO)), write_end(ends[1]);
  ASSERT_EQ(::dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
  ::close(ends[0]);
  // Payloads that fit in the buffer with their header, that fill or overrun it, that are read
  // straight to their destination or larger than the buffer, mixed so every case follows every
  // other.
  const std::vector<std::size_t> sizes = {10, 200000, 10, 4095, 4096, 40000, 65512,
                                          65536, 10, 5000, 1, 131072, 4097, 10};
  std::vector<std::byte> bytes;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Capture times 1, 2, 3… let the checks below confirm frame order.
    const auto frame = frame_bytes(payload_of(sizes[i]), i + 1, 0);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  // A separate writer is needed because the bytes exceed what a pipe holds at once.
  std::thread writer([&] {
    EXPECT_TRUE(platform::write_all(write_end.get(), bytes));
    write_end.reset();
  });
  protocol::StdinStream stream;
  std::vector<LiveFrame> frames;
  for (;;) {
    auto frame = protocol::read_frame(stream);
    ASSERT_TRUE(frame);
    if (!*frame) break;
    frames.push_back(std::move(**frame));
  }
  writer.join();
  ::dup2(saved.get(), STDIN_FILENO);
  ASSERT_EQ(frames.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(frames[i].data, payload_of(sizes[i])) << i;
    EXPECT_EQ(frames[i].capture_time.time_since_epoch().count(), std::int64_t(i + 1)) << i;
  }
}
