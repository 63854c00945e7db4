#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace rtc {

// Spreads outgoing media so that no receiver or switch meets more than a buffer's worth at once:
// a token bucket `burst_bytes` deep, refilled at `rate_bits_per_second`. A frame that fits the
// bucket leaves at once; a larger one leaves in slices as the bucket refills. Once it is empty,
// sending resumes only when about a millisecond's worth has come back, so the caller is woken
// about once a millisecond rather than once a packet. Retransmissions go ahead of waiting media
// and count against the same budget. A stream faster than the rate is let through once more than
// `max_wait` of it waits: holding it back would only grow the queue without bound. Time is given,
// never read.
class Pacer {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::milliseconds max_wait{200};

  Pacer(std::size_t burst_bytes, std::uint64_t rate_bits_per_second, Instant start);

  void push(std::vector<std::uint8_t> packet, bool retransmission);
  // The next packet that may leave at `now`, in order (retransmissions first); none when nothing
  // waits or the budget is spent.
  std::optional<std::vector<std::uint8_t>> pop(Instant now);
  // When pop will next give a packet; none when nothing waits.
  std::optional<Instant> next_send() const;
  void clear();
  bool empty() const { return retransmissions_.empty() && media_.empty(); }

 private:
  void refill(Instant now);
  bool overflowing() const { return queued_bytes_ > max_queued_; }

  std::int64_t burst_;
  std::int64_t resume_at_;  // budget that ends a wait
  std::uint64_t rate_;      // bits per second
  std::int64_t budget_;     // bytes that may leave now; below zero after the last packet's overdraft
  Instant updated_;
  std::size_t queued_bytes_ = 0;
  std::size_t max_queued_;  // what the rate sends in `max_wait`
  std::deque<std::vector<std::uint8_t>> retransmissions_;
  std::deque<std::vector<std::uint8_t>> media_;
};

}  // namespace rtc
