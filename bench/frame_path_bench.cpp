// Frames per second from an encoder frame stream to the send loop's side of the transport
// queue: a reader thread parses frames and pushes them into the one-frame queue while the
// benchmark thread polls it, as the send loop does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "sender/src/protocol.hpp"

namespace {

// Each frame carries 100,000 payload bytes, so with the 24 header bytes written below one frame is
// 100,024 bytes on the stream.
constexpr std::size_t kPayload = 100'000;

// The frame is an eight-character tag followed by little-endian fields: the payload length in 4
// bytes, a 64-bit value, a 32-bit value of 1, then the payload.
std::vector<std::byte> one_frame() {
  std::vector<std::byte> bytes;
  for (char c : std::string_view("QVRN2641")) bytes.push_back(std::byte(c));
  // Writes the low `size` bytes of `value`, lowest first; put(100000, 4) gives 0xA0 0x86 0x01
  // 0x00.
  const auto put = [&](std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(std::byte(value >> (8 * i)));
  };
  put(kPayload, 4);
  put(1'700'000'000'000'000'000, 8);
  put(1, 4);
  // std::byte(i) keeps only the low 8 bits, so the payload repeats 0..255.
  for (std::size_t i = 0; i < kPayload; ++i) bytes.push_back(std::byte(i));
  return bytes;
}

// The same frame over and over, `count` times, then the end.
class RepeatingStream final : public protocol::ByteStream {
 public:
  RepeatingStream(const std::vector<std::byte>& frame, std::int64_t count)
      : frame_(frame), left_(count) {}
  // A call never crosses from one copy of the frame into the next, so it may return fewer bytes
  // than the buffer holds; once `count` copies are out it returns 0, the end of the stream, and a
  // count of 0 ends at once.
  Result<std::size_t> read_some(std::span<std::byte> buffer) override {
    if (left_ == 0) return 0;
    const std::size_t n = std::min(buffer.size(), frame_.size() - position_);
    std::memcpy(buffer.data(), frame_.data() + position_, n);
    position_ += n;
    if (position_ == frame_.size()) {
      position_ = 0;
      --left_;
    }
    return n;
  }

 private:
  // Held by reference: the vector must outlive the stream, which holds here because the reader
  // thread is joined before `frame` goes out of scope.
  const std::vector<std::byte>& frame_;
  std::int64_t left_;
  std::size_t position_ = 0;
};

// One benchmark iteration is one frame taken from the queue, polling and yielding until it
// appears, as the send loop would.
void consume(benchmark::State& state, protocol::FrameQueue& queue) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (;;) {
      if (auto frame = queue.pop()) {
        bytes += frame->data.size();
        benchmark::DoNotOptimize(frame->data.data());
        break;
      }
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_FrameReaderOverPipe(benchmark::State& state) {
  const auto frame = one_frame();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  platform::UniqueFd read_end(ends[0]), write_end(ends[1]);
  // The writer sends exactly as many frames as the benchmark can run iterations, so the consumer
  // never waits on a frame that will not come.
  const auto count = static_cast<std::int64_t>(state.max_iterations);
  std::thread writer([&] {
    for (std::int64_t i = 0; i < count; ++i) {
      if (!platform::write_all(write_end.get(), frame)) break;
    }
    // Closing the only write end gives the reader end of file once the pipe is drained.
    write_end.reset();
  });
  // A capacity of one frame makes the reader wait for the consumer, so parsing and consumption are
  // measured together.
  auto queue = std::make_shared<protocol::FrameQueue>(1);
  std::thread reader([&] { protocol::read_helper_output(std::move(read_end), queue); });
  consume(state, *queue);
  reader.join();
  writer.join();
}

void BM_FrameReaderFromMemory(benchmark::State& state) {
  const auto frame = one_frame();
  RepeatingStream stream(frame, static_cast<std::int64_t>(state.max_iterations));
  protocol::FrameQueue queue(1);
  std::thread reader([&] {
    (void)protocol::read_frames_into_queue(stream, queue);
    // Closing the queue once reading stops marks the end of the frame stream for the queue's
    // users.
    queue.close();
  });
  consume(state, queue);
  reader.join();
}

}  // namespace

BENCHMARK(BM_FrameReaderOverPipe)->UseRealTime();
BENCHMARK(BM_FrameReaderFromMemory)->UseRealTime();
