/*
 * Exercises the control path that carries crop, pause, resume and keyframe lines to the encoder
 * helper's input. A KeyframeRequester handle is filled by the test and drained by forward_requests
 * on its own thread, which writes newline-terminated lines into a pipe that the test reads from
 * the other end. The stdin watcher tests feed text into a pipe and collect what stop_when_closed
 * relays over a command channel. Each writer is ended by moving the requester into close(), and
 * the pipe then reads empty, which shows the writer closed its end.
 */
#include "sender/src/control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using control::KeyframeRequester;
using control::LivePipeWriter;

// Owns both ends of a pipe, and each end is set to -1 once it is closed or handed away, so the
// destructor closes only what is still held.
struct Pipe {
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any process started while a test runs.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    // std::exchange stores -1 before the close, so a second call does nothing.
    if (read_end >= 0) ::close(std::exchange(read_end, -1));
  }
  void close_write() {
    if (write_end >= 0) ::close(std::exchange(write_end, -1));
  }
  // Hands the write end over to a writer that will close it.
  std::unique_ptr<LivePipeWriter> writer() {
    // After this, write_end is -1, so neither ~Pipe nor close_write touches the descriptor; the
    // writer's own close is what lets read_to_end see end of file.
    return std::make_unique<LivePipeWriter>(platform::UniqueFd(std::exchange(write_end, -1)));
  }
  // Reads until size bytes have arrived or the writer side ends; a short result means the writer
  // stopped early, and it shows up as a mismatch in the caller's EXPECT_EQ.
  std::string read_exactly(std::size_t size) const {
    std::string text(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(read_end, text.data() + got, size - got);
      // Zero is end of file and a negative value is an error, and both keep the bytes read so far.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
  }
  // Everything until the writer side is closed.
  std::string read_to_end() const {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_end, buffer, sizeof buffer);
      // End of file or a read error both end the text.
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void write(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(write_end, text.data(), text.size());
      // A failed ASSERT here returns only from write, leaving the rest of the text unwritten.
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int read_end = -1;
  int write_end = -1;
};

TEST(KeyframeRequester, CoalescesRequestsAndWritesCommandsBeforeTheKeyframe) {
  Pipe helper;
  KeyframeRequester requester;
  requester.request();
  requester.request();
  requester.request();
  requester.send("CROP 1280 720");
  requester.request();
  // The writer starts only after the queue is filled, so its first batch holds the CROP command
  // and the four requests made before it, coalesced into one KEYFRAME line written after the
  // command.
  std::thread writer(control::forward_requests, helper.writer(), requester);

  const std::string first = "CROP 1280 720\nKEYFRAME\n";
  EXPECT_EQ(helper.read_exactly(first.size()), first);
  requester.request();
  // 9 is the length of "KEYFRAME\n".
  EXPECT_EQ(helper.read_exactly(9), "KEYFRAME\n");
  // Two sends with no request between them give two lines and no KEYFRAME.
  requester.send("PAUSE");
  requester.send("RESUME");
  const std::string second = "PAUSE\nRESUME\n";
  EXPECT_EQ(helper.read_exactly(second.size()), second);

  // close() consumes the handle, which ends forward_requests and closes the write end, so
  // read_to_end finds nothing left.
  std::move(requester).close();
  writer.join();
  EXPECT_EQ(helper.read_to_end(), "");
}

// Holds its first write until released, so that a test can act while a batch is being written.
class HeldWriter final : public ByteWriter {
 public:
  explicit HeldWriter(std::unique_ptr<ByteWriter> inner) : inner_(std::move(inner)) {}
  // Only the first call blocks: it signals entered_ and waits for release(), and each later call
  // goes straight to the inner writer.
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    if (!held_once_) {
      held_once_ = true;
      entered_.set_value();
      release_.get_future().wait();
    }
    return inner_->write_all(bytes);
  }
  // A promise hands out its future once, so entered() is taken before the writer thread starts.
  std::future<void> entered() { return entered_.get_future(); }
  void release() { release_.set_value(); }

 private:
  std::unique_ptr<ByteWriter> inner_;
  bool held_once_ = false;
  std::promise<void> entered_;
  std::promise<void> release_;
};

TEST(KeyframeRequester, RequestsDuringABatchBecomeOneLineAfterIt) {
  Pipe helper;
  auto held = std::make_unique<HeldWriter>(helper.writer());
  HeldWriter& gate = *held;
  auto entered = gate.entered();
  KeyframeRequester requester;
  requester.send("PAUSE");
  std::thread writer(control::forward_requests, std::move(held), requester);
  entered.wait();
  // PAUSE is held inside its write while these 100 requests arrive, and they come out as a single
  // KEYFRAME line after it.
  for (int i = 0; i < 100; ++i) requester.request();
  gate.release();

  const std::string expected = "PAUSE\nKEYFRAME\n";
  EXPECT_EQ(helper.read_exactly(expected.size()), expected);
  std::move(requester).close();
  writer.join();
  EXPECT_EQ(helper.read_to_end(), "");
}

TEST(KeyframeRequester, CloseDropsWhatWaitsAndClosesTheHelperInput) {
  Pipe helper;
  KeyframeRequester requester;
  KeyframeRequester copy = requester;
  copy.send("PAUSE");
  copy.request();
  // The copy shares the original's state, so closing the original means a writer started
  // afterwards writes nothing, though a PAUSE and a request were waiting.
  std::move(requester).close();
  std::thread writer(control::forward_requests, helper.writer(), copy);
  writer.join();
  EXPECT_EQ(helper.read_to_end(), "");
  // The shared state outlives the writer; the handle still takes requests.
  copy.request();
  copy.send("RESUME");
}

TEST(KeyframeRequester, AClosedReaderEndsTheWriterWithOneLine) {
  Pipe helper;
  // With no reader, the first write fails with a broken pipe, and the writer must report it once
  // on stderr and return.
  helper.close_read();
  KeyframeRequester requester;
  requester.send("PAUSE");
  requester.request();
  testing::internal::CaptureStderr();
  std::thread writer(control::forward_requests, helper.writer(), requester);
  writer.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "encoder_control sent=false error=Broken pipe\n");
  // The handle still accepts requests and sends after its writer is gone, and close works without
  // a running writer.
  requester.request();
  requester.send("RESUME");
  std::move(requester).close();
}

TEST(KeyframeRequester, SpawnedWriterServesTheHandleUntilClosed) {
  Pipe helper;
  // spawn starts the writer thread itself; read_to_end at the end blocks until that writer closes
  // its end after close().
  auto requester = KeyframeRequester::spawn(helper.writer());
  requester.send("CROP 800 600");
  const std::string expected = "CROP 800 600\n";
  EXPECT_EQ(helper.read_exactly(expected.size()), expected);
  requester.request();
  EXPECT_EQ(helper.read_exactly(9), "KEYFRAME\n");
  std::move(requester).close();
  EXPECT_EQ(helper.read_to_end(), "");
}

// Runs the stdin watcher over `input` and returns what it relayed once the input has ended.
std::vector<std::string> watch(std::string_view input, std::atomic<bool>& running) {
  Pipe stdin_pipe;
  auto channel = control::make_command_channel();
  std::thread watcher(control::stop_when_closed, stdin_pipe.read_end, std::ref(running),
                      std::move(channel.sender));
  stdin_pipe.write(input);
  // Closing the write end is what lets the watcher see the end of its input.
  stdin_pipe.close_write();
  std::vector<std::string> relayed;
  while (auto text = channel.receiver.receive()) relayed.push_back(*text);
  watcher.join();
  return relayed;
}

TEST(StdinWatcher, RelaysCropPauseAndResumeInCanonicalFormAndClearsTheFlagAtTheEnd) {
  using Texts = std::vector<std::string>;
  // Lines must match exactly once trimmed: KEYFRAME, unknown words, blank lines, a lowercase pause
  // and CROP 1 1 are dropped. A last RESUME without a newline still counts. Spaces, a CR and a tab
  // around a line are trimmed, and the CROP numbers are rewritten without sign or leading zeros. A
  // PAUSE after 8190 spaces is kept but one after 100000 spaces is not, while the RESUME line
  // after it still is. Empty input relays nothing.
  const std::pair<std::string, Texts> cases[] = {
      {"PAUSE\nRESUME\nCROP 800 600\n", {"PAUSE", "RESUME", "CROP 800 600"}},
      {"KEYFRAME\nhello\n\nCROP 1 1\npause\nRESUME", {"RESUME"}},
      {" CROP +800 0600 \r\nPAUSE \t\n", {"CROP 800 600", "PAUSE"}},
      {std::string(8190, ' ') + "PAUSE\n" + std::string(8190, ' ') + "RESUME", {"PAUSE", "RESUME"}},
      {std::string(100000, ' ') + "PAUSE\nRESUME\n", {"RESUME"}},
      {"", {}},
  };
  for (const auto& [input, expected] : cases) {
    std::atomic<bool> running{true};
    // substr(0, 40) keeps the failure message short for the space-padded cases.
    EXPECT_EQ(watch(input, running), expected) << input.substr(0, 40);
    // The flag is cleared in every case, the empty input included.
    EXPECT_FALSE(running.load());
  }
}

TEST(StdinWatcher, GoesOnWhenTheRelayIsGone) {
  Pipe stdin_pipe;
  auto channel = control::make_command_channel();
  { auto receiver = std::move(channel.receiver); }
  std::atomic<bool> running{true};
  stdin_pipe.write("PAUSE\n");
  stdin_pipe.close_write();
  control::stop_when_closed(stdin_pipe.read_end, running, std::move(channel.sender));
  EXPECT_FALSE(running.load());
}

TEST(ControlForwarding, StdinLinesReachTheHelperThroughTheSpawnedThreads) {
  // RUNNING is a global, so it is set here and set back to true at the end for any later test.
  control::RUNNING.store(true);
  Pipe stdin_pipe;
  Pipe helper;
  auto channel = control::make_command_channel();
  auto requester = KeyframeRequester::spawn(helper.writer());
  // Run here rather than spawned, so that the test can wait for its end.
  std::thread relay(control::relay_commands, std::move(channel.receiver), requester);
  // The spawned watcher cannot be joined; relay.join returning after the input closes, with
  // RUNNING then false, shows that it has finished.
  control::spawn_stdin_watcher(stdin_pipe.read_end, std::move(channel.sender));

  stdin_pipe.write("CROP 1280 720\n");
  const std::string crop = "CROP 1280 720\n";
  EXPECT_EQ(helper.read_exactly(crop.size()), crop);
  // The CROP line is relayed while the input is still open, so the flag stays set.
  EXPECT_TRUE(control::RUNNING.load());
  requester.request();
  EXPECT_EQ(helper.read_exactly(9), "KEYFRAME\n");

  // KEYFRAME from stdin is not relayed, and RESUME has no newline but goes through at end of
  // input.
  stdin_pipe.write("KEYFRAME\nPAUSE\nRESUME");
  stdin_pipe.close_write();
  const std::string rest = "PAUSE\nRESUME\n";
  EXPECT_EQ(helper.read_exactly(rest.size()), rest);
  relay.join();
  EXPECT_FALSE(control::RUNNING.load());

  std::move(requester).close();
  EXPECT_EQ(helper.read_to_end(), "");
  control::RUNNING.store(true);
}

}  // namespace
