/*
 * Reads the helper's framed output and moves each frame into a bounded queue. Each frame has a
 * header holding magic, a little-endian payload length, a capture time in nanoseconds and flags,
 * and the payload follows. Streams supply bytes through read_some, read_full assembles exact
 * counts, and read_frame checks and decodes one frame. The two queue loops differ only in what
 * they do once the queue is closed.
 */
#include "sender/src/protocol.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "sender/src/sanitize.hpp"

namespace protocol {

namespace {

// Walks from the last byte down, shifting each earlier byte in below: bytes 01 02 00 00 give
// 0x0201, which is 513.
template <class T>
T little_endian(const std::byte* bytes) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;)
    value = static_cast<T>(value << 8 | std::to_integer<T>(bytes[i]));
  return value;
}

// Fills the buffer. Returns how many bytes came before the end of the stream.
Result<std::size_t> read_full(ByteStream& stream, std::span<std::byte> buffer) {
  std::size_t filled = 0;
  // A short count comes back only at the end of the stream; read errors pass through unchanged.
  while (filled < buffer.size()) {
    auto got = stream.read_some(buffer.subspan(filled));
    if (!got) return got;
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

}  // namespace

Result<std::size_t> FdStream::read_some(std::span<std::byte> buffer) {
  return platform::read_some(fd_, buffer);
}

Result<std::size_t> StdinStream::read_some(std::span<std::byte> buffer) {
  // The direct read is taken only when the buffer is empty, so buffered bytes are always handed
  // out before newer ones.
  if (begin_ == end_) {
    // Only headers and small payloads pass through the buffer: a payload read of a page or more
    // goes straight to its destination, which saves copying nearly every byte of a frame.
    constexpr std::size_t direct_read = 4096;
    if (buffer.size() >= direct_read) return platform::read_some(STDIN_FILENO, buffer);
    auto got = platform::read_some(STDIN_FILENO, buffer_);
    if (!got) return got;
    begin_ = 0;
    // A read of 0 at the end of the stream leaves the buffer empty, and 0 is returned below.
    end_ = *got;
  }
  const std::size_t count = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), buffer_.data() + begin_, count);
  begin_ += count;
  return count;
}

Result<std::optional<webrtc_source::LiveFrame>> read_frame(ByteStream& stream) {
  std::byte header[kHeaderSize];
  auto got = read_full(stream, header);
  if (!got) return std::unexpected(got.error());
  // Fewer bytes than a whole header, including none, count as a clean end.
  if (*got < kHeaderSize) return std::nullopt;

  if (std::memcmp(header, windows_encoder::kFrameMagic.data(),
                  windows_encoder::kFrameMagic.size()) != 0)
    return fail("invalid encoder frame magic");
  // The length sits at offset 8, the capture time at 12 and the flags at 20.
  const auto length = little_endian<std::uint32_t>(header + 8);
  // Both a zero length and an oversize one are rejected before any memory is allocated for the
  // payload.
  if (length == 0 || length > kMaxPayload) return fail("invalid encoder frame size");
  const auto nanoseconds = little_endian<std::uint64_t>(header + 12);
  const auto flags = little_endian<std::uint32_t>(header + 20);

  webrtc_source::LiveFrame frame;
  frame.data.resize(length);
  got = read_full(stream, frame.data);
  if (!got) return std::unexpected(got.error());
  // Unlike an end inside a header, an end inside a payload is an error.
  if (*got < length) return fail("failed to fill whole buffer");
  // Nanoseconds as signed 64 bits reach the year 2262; later stamps are kept from wrapping.
  const auto since_epoch = std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(nanoseconds, INT64_MAX)));
  frame.capture_time = webrtc_source::CaptureTime(since_epoch);
  // Only bit 0 of the flags is read.
  frame.keyframe = (flags & 1u) != 0;
  return frame;
}

Result<void> read_frames_into_queue(ByteStream& stream, FrameQueue& queue) {
  for (;;) {
    auto frame = read_frame(stream);
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return {};
    if (!queue.push_wait(std::move(**frame))) return {};
  }
}

Result<void> drain_frames_into_queue(ByteStream& stream, FrameQueue& queue) {
  // Once the queue is closed, push_wait returns false at once, so frames are still read and
  // dropped without blocking until the helper's output ends.
  for (;;) {
    auto frame = read_frame(stream);
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return {};
    (void)queue.push_wait(std::move(**frame));
  }
}

// sanitize keeps at most 80 characters and turns anything but letters, digits, '-', '=' and '_'
// into '_'; a failed write is ignored.
void report_protocol_error(const Error& error) {
  const std::string line =
      "encoder_protocol_error reason=" + sender::sanitize(error.message) + "\n";
  (void)platform::write_all(STDERR_FILENO, std::as_bytes(std::span(line.data(), line.size())));
}

void read_helper_output(platform::UniqueFd helper_stdout, std::shared_ptr<FrameQueue> queue) {
  FdStream stream(helper_stdout.get());
  if (auto done = drain_frames_into_queue(stream, *queue); !done)
    report_protocol_error(done.error());
  // Reached after both an error and a clean end, so a consumer always sees the queue end.
  queue->close();
  helper_stdout.reset();
}

}  // namespace protocol
