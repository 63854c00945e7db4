#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/fd.hpp"
#include "sender/src/queue.hpp"
#include "src/error.hpp"
#include "src/frame_stream.hpp"
#include "src/webrtc_source/live_frame.hpp"

namespace protocol {

// The layout is the one the helper writes.
inline constexpr std::size_t kHeaderSize = windows_encoder::kFrameHeaderSize;
inline constexpr std::uint32_t kMaxPayload = windows_encoder::kMaxFramePayload;

using FrameQueue = queue::BoundedQueue<webrtc_source::LiveFrame>;

// A byte stream that frames are read from.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes into `buffer`; 0 only at the end of the stream.
  virtual Result<std::size_t> read_some(std::span<std::byte> buffer) = 0;
};

// Reads straight from a descriptor (the helper's output pipe), with no buffer between.
class FdStream final : public ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<std::size_t> read_some(std::span<std::byte> buffer) override;

 private:
  int fd_;
};

// Our own standard input, buffered; nothing else may read it while this does.
class StdinStream final : public ByteStream {
 public:
  StdinStream() : buffer_(64 * 1024) {}
  Result<std::size_t> read_some(std::span<std::byte> buffer) override;

 private:
  std::vector<std::byte> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// The next frame; none at a clean end of the stream (also inside a header); an error for a
// broken stream.
Result<std::optional<webrtc_source::LiveFrame>> read_frame(ByteStream& stream);

// Moves frames into the queue until the stream ends (success), breaks (that error) or the
// queue refuses a frame because it was closed (success). Neither closes nor prints.
Result<void> read_frames_into_queue(ByteStream& stream, FrameQueue& queue);

// The helper's stdout loop: like the above, but once the queue is closed it reads on and
// discards, so the helper's pipe is drained to its end.
Result<void> drain_frames_into_queue(ByteStream& stream, FrameQueue& queue);

// "encoder_protocol_error reason=<sanitized message>" on standard error.
void report_protocol_error(const Error& error);

// The body of the helper's frame-reader thread: reads the helper's output to its end, reports
// a broken stream, closes the queue, then closes the pipe. The thread holds its own share of
// the queue, since it may outlive the code that started it.
void read_helper_output(platform::UniqueFd helper_stdout, std::shared_ptr<FrameQueue> queue);

}  // namespace protocol
