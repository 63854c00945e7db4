#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/tcp.hpp"

namespace webrtc_source {

// An open signaling stream: plain TCP to a loopback receiver, or TLS over TCP.
class SignalIo {
 public:
  virtual ~SignalIo() = default;
  // Bytes read, 0 at the end of the stream.
  virtual platform::IoResult<std::size_t> read(std::span<std::byte> buffer) = 0;
  virtual platform::IoResult<void> write_all(std::span<const std::byte> bytes) = 0;

  platform::IoResult<void> write_text(std::string_view text) {
    return write_all(std::as_bytes(std::span(text.data(), text.size())));
  }
};

class PlainSignalIo final : public SignalIo {
 public:
  explicit PlainSignalIo(platform::TcpStream stream) : stream_(std::move(stream)) {}
  platform::IoResult<std::size_t> read(std::span<std::byte> buffer) override {
    return stream_.read(buffer);
  }
  platform::IoResult<void> write_all(std::span<const std::byte> bytes) override {
    return stream_.write_all(bytes);
  }

 private:
  platform::TcpStream stream_;
};

}  // namespace webrtc_source
