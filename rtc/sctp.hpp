#pragma once

// SCTP over DTLS (RFC 8261) with usrsctp in AF_CONN mode and no threads of its own, plus the
// data-channel open handshake (DCEP, RFC 8832) for the channels we open. usrsctp is one
// process-wide stack: it is initialised once, every association registers itself as a
// connection address, and its timers run on the instants the engines are given.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/error.hpp"

struct socket;

namespace rtc::sctp {

using Instant = std::chrono::steady_clock::time_point;

struct OpenedChannel {
  std::uint16_t stream = 0;
  std::string label;
};

// Starts the process-wide stack once. Engines call it as they are made, so that the stack
// (a function-local static) is torn down only after every engine that outlives main.
void initialise();

class Association {
 public:
  // Connects at once; the peer answers over DTLS. Channels get even stream ids on the DTLS
  // client and odd ones on the server.
  static Result<std::unique_ptr<Association>> create(bool dtls_client, std::uint16_t local_port,
                                                     std::uint16_t remote_port,
                                                     std::vector<std::string> labels);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // An SCTP packet that came out of DTLS.
  void handle_packet(std::span<const std::uint8_t> packet);
  void handle_timeout(Instant now);
  std::optional<Instant> next_timeout(Instant now) const;
  // SCTP packets to put into DTLS.
  std::optional<std::vector<std::uint8_t>> poll_packet();
  std::optional<OpenedChannel> poll_open();

  // usrsctp's callbacks; not for other callers.
  void on_output(const void* data, std::size_t length);
  void on_receive(const void* data, std::size_t length, std::uint16_t stream, std::uint32_t ppid,
                  int flags);

 private:
  Association() = default;
  void open_channels();
  void send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data);

  struct socket* socket_ = nullptr;
  bool dtls_client_ = false;
  std::vector<std::string> labels_;
  struct Pending {
    std::uint16_t stream;
    std::string label;
  };
  std::vector<Pending> opening_;
  bool up_ = false;
  std::deque<std::vector<std::uint8_t>> outgoing_;
  std::deque<OpenedChannel> opened_;
};

}  // namespace rtc::sctp
