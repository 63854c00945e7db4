/*
 * Tests the frame writer, the keyframe-request check and the descriptor-backed writer. write_frame
 * emits a 24-byte header followed by the payload, through any ByteWriter. The header holds an
 * eight-byte magic, a little-endian 32-bit payload length, a little-endian 64-bit capture time in
 * nanoseconds since the Unix epoch, and a 32-bit keyframe flag. In-memory writers record every
 * write_all call, so tests can check how a frame is split into writes and can inject failures.
 * LiveFdWriter is then driven through real pipes: a pipe too small for the frame, writes
 * interrupted by signals, and a pipe with no reader.
 */
#include "src/frame_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "src/fd_writer.hpp"

using namespace std::chrono;
using windows_encoder::write_frame;

namespace {

// Keeps both the concatenated output and each write_all call separately, so tests can check the
// bytes and how write_frame split them.
class MemoryWriter : public ByteWriter {
 public:
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    calls.emplace_back(bytes.begin(), bytes.end());
    this->bytes.insert(this->bytes.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
  std::vector<std::vector<std::uint8_t>> calls;
};

// Takes `accepted_calls` writes, then fails every one after.
class FailingWriter : public ByteWriter {
 public:
  explicit FailingWriter(int accepted_calls) : accepted_calls_(accepted_calls) {}
  Result<void> write_all(std::span<const std::uint8_t>) override {
    ++calls;
    // calls is counted before the check, so accepted_calls 0 fails the very first write and 1
    // fails the second.
    if (calls > accepted_calls_) return fail("Broken pipe (os error 32)");
    return {};
  }
  int calls = 0;

 private:
  int accepted_calls_;
};

std::uint64_t time_field(const std::vector<std::uint8_t>& frame) {
  std::uint64_t value = 0;
  // Reads the 64-bit time field at offset 12 little-endian: byte 19 ends up most significant and
  // byte 12 least.
  for (int i = 7; i >= 0; --i) value = value << 8 | frame.at(12 + i);
  return value;
}

// A time with digits below the microsecond, so the time field shows whether nanosecond precision
// survives.
const sys_time<nanoseconds> kSomeTime{nanoseconds(1'700'000'000'123'456'700)};

}  // namespace

TEST(WriteFrame, LaysOutHeaderThenPayload) {
  MemoryWriter out;
  const std::vector<std::uint8_t> payload = {0, 0, 0, 1, 0x65};
  // true marks a keyframe, which sets the flag field at bytes 20 to 23 to 1.
  ASSERT_TRUE(write_frame(out, kSomeTime, true, payload));
  const std::vector<std::uint8_t> expected = {
      'Q',  'V',  'R',  'N',  '2',  '6',  '4',  '1',   // magic
      0x05, 0x00, 0x00, 0x00,                          // payload length
      0xBC, 0xCC, 0x85, 0x3D, 0xFE, 0x9C, 0x97, 0x17,  // 1700000000123456700 ns
      0x01, 0x00, 0x00, 0x00,                          // keyframe
      0,    0,    0,    1,    0x65};
  EXPECT_EQ(out.bytes, expected);
  // 24 header bytes plus the 5-byte payload.
  EXPECT_EQ(out.bytes.size(), 29u);
  // Header from one small buffer, payload straight from the caller's.
  ASSERT_EQ(out.calls.size(), 2u);
  EXPECT_EQ(out.calls[1], payload);

  MemoryWriter delta;
  // The same frame as a delta: only the flag field changes, to all zeros.
  ASSERT_TRUE(write_frame(delta, kSomeTime, false, payload));
  EXPECT_EQ(std::vector(delta.bytes.begin() + 20, delta.bytes.begin() + 24),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(WriteFrame, WritesCaptureTimeInNanosecondsSinceEpoch) {
  const std::uint8_t payload[] = {1};
  struct Case {
    Result<void> (*write)(ByteWriter&, std::span<const std::uint8_t>);
    std::uint64_t expected;
  };
  // Each case wraps its call in a captureless lambda so that times with different duration types
  // fit one table of plain function pointers.
  const Case cases[] = {
      {[](ByteWriter& w, auto p) { return write_frame(w, sys_time<nanoseconds>{}, true, p); }, 0},
      {[](ByteWriter& w, auto p) { return write_frame(w, sys_seconds{1s}, true, p); },
       1'000'000'000},
      {[](ByteWriter& w, auto p) { return write_frame(w, kSomeTime, true, p); },
       1'700'000'000'123'456'700},
      // The largest time that fits, from a clock coarser than nanoseconds.
      {[](ByteWriter& w, auto p) {
         // 18'446'744'073'709'551 µs is 18'446'744'073'709'551'000 ns, just under the 64-bit
         // maximum of 18'446'744'073'709'551'615.
         return write_frame(w, sys_time<microseconds>{microseconds(18'446'744'073'709'551)}, true,
                            p);
       },
       18'446'744'073'709'551'000u},
  };
  for (const auto& c : cases) {
    MemoryWriter out;
    ASSERT_TRUE(c.write(out, std::span<const std::uint8_t>(payload)));
    EXPECT_EQ(time_field(out.bytes), c.expected);
  }
}

TEST(WriteFrame, AcceptsPayloadSizesAtTheLimits) {
  // The smallest payload accepted and the largest, kMaxFramePayload.
  for (std::size_t size : {std::size_t{1}, windows_encoder::kMaxFramePayload}) {
    MemoryWriter out;
    const std::vector<std::uint8_t> payload(size, 0xAB);
    ASSERT_TRUE(write_frame(out, kSomeTime, false, payload)) << size;
    EXPECT_EQ(out.bytes.size(), windows_encoder::kFrameHeaderSize + size);
    // Rebuilds the little-endian length field at bytes 8 to 11.
    EXPECT_EQ(out.bytes[8] | out.bytes[9] << 8 | out.bytes[10] << 16 | out.bytes[11] << 24,
              static_cast<int>(size));
  }
}

TEST(WriteFrame, RefusesBadInputWithoutWriting) {
  const std::vector<std::uint8_t> one(1), empty, too_big(windows_encoder::kMaxFramePayload + 1);
  struct Case {
    const char* what;
    Result<void> (*write)(ByteWriter&, std::span<const std::uint8_t>);
    const std::vector<std::uint8_t>* payload;
    const char* message;
  };
  // Each refusal must leave the writer untouched, and out.calls stays empty.
  const Case cases[] = {
      {"empty", [](ByteWriter& w, auto p) { return write_frame(w, kSomeTime, true, p); }, &empty,
       "invalid frame size"},
      {"too big", [](ByteWriter& w, auto p) { return write_frame(w, kSomeTime, true, p); },
       &too_big, "invalid frame size"},
      // The size is checked before the time.
      {"empty and early",
       [](ByteWriter& w, auto p) { return write_frame(w, sys_seconds{-5s}, true, p); }, &empty,
       "invalid frame size"},
      {"1 ns early",
       [](ByteWriter& w, auto p) { return write_frame(w, sys_time<nanoseconds>{-1ns}, true, p); },
       &one, "capture time predates Unix epoch"},
      {"one past 64 bits",
       [](ByteWriter& w, auto p) {
         // One microsecond more than the largest case above gives 18'446'744'073'709'552'000 ns,
         // which no longer fits in 64 bits.
         return write_frame(w, sys_time<microseconds>{microseconds(18'446'744'073'709'552)}, true,
                            p);
       },
       &one, "capture timestamp is too large"},
      {"far future",
       [](ByteWriter& w, auto p) { return write_frame(w, sys_seconds::max(), true, p); }, &one,
       "capture timestamp is too large"},
  };
  for (const auto& c : cases) {
    MemoryWriter out;
    const auto written = c.write(out, *c.payload);
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error().message, c.message) << c.what;
    EXPECT_TRUE(out.calls.empty()) << c.what;
  }
}

TEST(WriteFrame, PassesTheFirstWriteErrorOn) {
  const std::uint8_t payload[] = {1, 2, 3};
  // With 0 accepted the header write fails; with 1 accepted the payload write fails after the
  // header went out.
  for (int accepted : {0, 1}) {
    FailingWriter out(accepted);
    const auto written = write_frame(out, kSomeTime, true, payload);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");
    EXPECT_EQ(out.calls, accepted + 1) << "no write after the failed one";
  }
}

TEST(IsKeyframeRequest, TakesOnlyTheExactLine) {
  // Only the exact uppercase word followed by LF or CRLF counts; any extra, missing or different
  // character rejects the line.
  for (const char* line : {"KEYFRAME\n", "KEYFRAME\r\n"}) {
    EXPECT_TRUE(windows_encoder::is_keyframe_request(std::string_view(line))) << line;
  }
  for (const char* line : {"KEYFRAME", " KEYFRAME\n", "KEYFRAME \n", "KEYFRAME\r", "keyframe\n",
                           "KEYFRAME\n\n", "KEYFRAME\t\n", ""}) {
    EXPECT_FALSE(windows_encoder::is_keyframe_request(std::string_view(line))) << line;
  }
}

namespace {

// -1 marks a closed end, so close_read and close_write can run more than once and the destructor
// closes only what is still open.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  std::vector<std::uint8_t> read_all() {
    std::vector<std::uint8_t> all;
    std::uint8_t buffer[65536];
    ssize_t got;
    // Loops until read returns 0 (every write end closed) or an error, so callers must close the
    // write end before this returns.
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      all.insert(all.end(), buffer, buffer + got);
    }
    return all;
  }
  int fds[2] = {-1, -1};
};

// Does nothing, so SIGUSR1 interrupts a blocked system call without ending the process.
void on_signal(int) {}

}  // namespace

TEST(LiveFdWriter, WritesAWholeFrameThroughAPipe) {
  Pipe pipe;
  // 3 MiB is far more than a pipe buffers, so the reader thread must drain it while the frame is
  // written.
  std::vector<std::uint8_t> payload(3 << 20);
  // The byte pattern i * 7 changes every byte, so a lost, repeated or reordered chunk shows up in
  // the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> received;
  std::thread reader([&] { received = pipe.read_all(); });
  LiveFdWriter out(pipe.fds[1]);
  ASSERT_TRUE(write_frame(out, kSomeTime, true, payload));
  // Flushed before the write end is closed, so nothing buffered is lost when the reader hits end
  // of file.
  ASSERT_TRUE(out.flush());
  pipe.close_write();
  reader.join();
  ASSERT_EQ(received.size(), windows_encoder::kFrameHeaderSize + payload.size());
  // The payload starts right after the 24-byte header.
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), received.begin() + 24));
}

TEST(LiveFdWriter, ResumesAfterInterruptedWrites) {
  // A handler without SA_RESTART makes a blocked write return early or fail with EINTR.
  struct sigaction action = {};
  struct sigaction previous = {};
  // sa_flags stays zero, so SA_RESTART is not set.
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe;
  const std::vector<std::uint8_t> payload(1 << 20, 0x5A);
  // Starts as a failure, so the assertion cannot pass if the thread never assigns it.
  Result<void> written = fail("not run");
  std::atomic<bool> done = false;
  std::thread writer([&] {
    LiveFdWriter out(pipe.fds[1]);
    written = out.write_all(payload);
    done = true;
  });
  // The pipe holds far less than the payload, so the writer blocks until it is drained.
  for (int i = 0; i < 20 && !done; ++i) {
    std::this_thread::sleep_for(5ms);
    // Aimed at the writer thread, so its blocked write is the call that gets interrupted.
    pthread_kill(writer.native_handle(), SIGUSR1);
  }
  std::vector<std::uint8_t> received;
  std::thread reader([&] { received = pipe.read_all(); });
  writer.join();
  pipe.close_write();
  reader.join();
  // Restores the previous SIGUSR1 handler so later tests are unaffected.
  sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(received, payload);
}

TEST(LiveFdWriter, ReportsAClosedPipeAsAnError) {
  // Ignoring SIGPIPE makes a write to a pipe with no reader fail with an error instead of ending
  // the test process.
  const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.close_read();
  LiveFdWriter out(pipe.fds[1]);
  const std::uint8_t payload[] = {1, 2, 3};
  const auto written = write_frame(out, kSomeTime, true, payload);
  // Restored before the assertions, because a failed ASSERT returns from the test at once.
  std::signal(SIGPIPE, old_handler);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message, testing::HasSubstr("Broken pipe"));
}
