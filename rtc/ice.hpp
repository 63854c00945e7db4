#pragma once

// ICE (RFC 8445) as the controlling agent with a single local host candidate: connectivity
// checks to the remote candidates, regular nomination, answers to the peer's checks, and
// consent freshness (RFC 7675) on the selected pair.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/net_address.hpp"
#include "rtc/stun.hpp"

namespace rtc::ice {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct Credentials {
  std::string ufrag;
  std::string password;

  // Random credentials: 8 and 24 characters from the ice-char set.
  static Credentials random();
};

struct Timing {
  Duration pacing = std::chrono::milliseconds(20);        // Ta between new checks
  Duration initial_rto = std::chrono::milliseconds(250);  // first retransmission
  int max_transmissions = 7;                              // Rc
  Duration consent_interval = std::chrono::seconds(5);    // mean, randomised +-20 %
  Duration consent_timeout = std::chrono::seconds(30);
};

struct StunTransmit {
  platform::SocketAddress destination;
  std::vector<std::uint8_t> contents;
};

enum class AgentEvent { connected, consent_lost };

class Agent {
 public:
  Agent(Credentials local, Timing timing);

  const Credentials& local_credentials() const { return local_; }
  std::uint64_t tie_breaker() const { return tie_breaker_; }

  void set_local_candidate(platform::SocketAddress address, std::uint32_t priority);
  void set_remote_credentials(Credentials remote);
  void add_remote_candidate(platform::SocketAddress address, std::uint32_t priority);

  // A datagram that parsed as STUN, with the bytes it came from. Unauthenticated or unknown
  // messages are dropped (a bad request gets an error answer).
  void handle_stun(Instant now, const platform::SocketAddress& source,
                   std::span<const std::uint8_t> datagram, const stun::Message& message);
  void handle_timeout(Instant now);
  std::optional<Instant> next_timeout() const;

  std::optional<StunTransmit> poll_transmit();
  std::optional<AgentEvent> poll_event();

  // The nominated remote address once connected; none before and after consent is lost.
  std::optional<platform::SocketAddress> selected() const;
  // True for an address of the peer: a candidate from its answer, or the source of a check
  // that carried our credentials.
  bool is_peer_address(const platform::SocketAddress& address) const;
  bool connected() const { return state_ == State::connected; }

 private:
  enum class PairState { waiting, in_progress, succeeded, failed };
  enum class State { checking, nominating, connected, closed };
  struct Pair {
    platform::SocketAddress remote;
    std::uint32_t remote_priority = 0;
    PairState state = PairState::waiting;
    bool triggered = false;
  };
  struct Transaction {
    std::size_t pair = 0;
    bool nominate = false;
    bool consent = false;
    int transmissions = 0;
    Instant next_send;
    Duration rto;
    std::vector<std::uint8_t> bytes;
  };

  void handle_request(Instant now, const platform::SocketAddress& source,
                      std::span<const std::uint8_t> datagram, const stun::Message& message);
  void handle_response(Instant now, const platform::SocketAddress& source,
                       std::span<const std::uint8_t> datagram, const stun::Message& message);
  void start_check(Instant now, std::size_t pair, bool nominate, bool consent);
  std::size_t pair_for(const platform::SocketAddress& remote, std::uint32_t priority);
  Duration next_consent_delay();

  Credentials local_;
  std::optional<Credentials> remote_;
  Timing timing_;
  std::uint64_t tie_breaker_ = 0;
  std::optional<platform::SocketAddress> local_address_;
  std::uint32_t local_priority_ = 0;
  std::vector<Pair> pairs_;
  std::map<stun::TransactionId, Transaction> transactions_;
  State state_ = State::checking;
  std::optional<std::size_t> selected_;
  std::optional<Instant> next_check_;
  std::optional<Instant> next_consent_;
  Instant last_consent_{};
  std::deque<StunTransmit> transmits_;
  std::deque<AgentEvent> events_;
};

// Candidate priority (RFC 8445 5.1.2.1) for a host candidate of component 1.
std::uint32_t host_priority(std::uint16_t local_preference = 65535);

}  // namespace rtc::ice
