#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace rtc {

// Spreads outgoing media so that a receiver meets at most a slice of it at once: a token bucket
// refilled at the pacing rate. A frame that comes when nothing waits leaves at once as far as the
// bucket holds, up to `burst_bytes`; the rest, and whatever comes while packets wait, leaves in
// slices of at most `slice_bytes` as the bucket refills, also after a late wake-up unless the
// wait bound below needs more of it at once. Sending resumes when about a millisecond's worth has
// come back, so the caller is woken about once a millisecond rather than once a packet.
// Retransmissions go ahead of waiting media and count against the same budget.
//
// The rate follows the stream: `factor` times the larger of the encoder's target and what the
// stream carried over the last second, raised only as far as it takes for nothing to wait longer
// than `max_wait`. A giant keyframe is then spread over the time its stream allows, and a stream
// faster than its target still never queues without bound. Time is given, never read.
class Pacer {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  struct Settings {
    std::size_t burst_bytes;
    std::size_t slice_bytes;
    double factor;
    std::uint64_t target_bits_per_second;  // 0: the stream's own rate alone
    std::chrono::nanoseconds max_wait;
  };

  // A packet with what is counted of it once it has left.
  struct Packet {
    std::vector<std::uint8_t> bytes;
    std::size_t payload_bytes = 0;
    std::size_t stream = 0;
    bool ends_frame = false;
    bool retransmission = false;
  };

  Pacer(const Settings& settings, Instant start);

  void push(Packet packet, Instant now);
  // The next packet that may leave at `now`, in order (retransmissions first); none when nothing
  // waits or the budget is spent.
  std::optional<Packet> pop(Instant now);
  // When pop will next give a packet; none when nothing waits.
  std::optional<Instant> next_send() const;
  void clear();
  bool empty() const { return retransmissions_.empty() && media_.empty(); }

 private:
  struct Waiting {
    Packet packet;
    Instant since;
  };

  void refill(Instant now);
  void update_rate(Instant now);
  // When all that waits must be out; only while something waits.
  Instant deadline() const;
  // What could no longer leave at the rate by the deadline.
  double overdue(Instant now) const;

  Settings settings_;
  double burst_;
  double slice_;
  double budget_;  // bytes that may leave now; below zero after the last packet's overdraft
  double rate_;    // bits per second
  double needed_rate_ = 0;  // what sends all that waits within the bound, as of the last push
  Instant updated_;
  std::size_t queued_bytes_ = 0;
  std::deque<Waiting> retransmissions_;
  std::deque<Waiting> media_;
  // Media bytes pushed over the last second, by instant: the stream's own rate.
  std::deque<std::pair<Instant, std::size_t>> recent_;
  std::size_t recent_bytes_ = 0;
};

}  // namespace rtc
