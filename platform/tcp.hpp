#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/net_address.hpp"

namespace platform {

// A socket failure with the class of it that callers branch on.
struct IoError {
  enum class Kind : std::uint8_t {
    timed_out,          // one operation's own time-out
    deadline_exceeded,  // the stream's overall deadline passed
    connection_reset,
    unexpected_eof,
    other,
  };
  Kind kind = Kind::other;
  std::string message;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// A connected TCP client socket. Every wait is bounded by the operation's time-out and,
// when one is set, by an overall deadline, so no peer can hold a caller longer than that.
class TcpStream {
 public:
  using Clock = std::chrono::steady_clock;

  static IoResult<TcpStream> connect(const SocketAddress& destination,
                                     std::chrono::milliseconds timeout,
                                     std::optional<Clock::time_point> deadline = std::nullopt);

  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  void set_read_timeout(std::chrono::milliseconds timeout) { read_timeout_ = timeout; }
  void set_write_timeout(std::chrono::milliseconds timeout) { write_timeout_ = timeout; }
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // Bytes read, 0 at the end of the stream.
  IoResult<std::size_t> read(std::span<std::byte> buffer);
  // Writes everything; each wait for room is bounded by the write time-out.
  IoResult<void> write_all(std::span<const std::byte> bytes);

  int fd() const { return fd_; }

 private:
  explicit TcpStream(int fd) : fd_(fd) {}
  IoResult<void> wait_for(short events, std::chrono::milliseconds timeout, const char* what);

  int fd_ = -1;
  std::chrono::milliseconds read_timeout_{3000};
  std::chrono::milliseconds write_timeout_{3000};
  std::optional<Clock::time_point> deadline_;
};

}  // namespace platform
