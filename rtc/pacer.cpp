#include "rtc/pacer.hpp"

#include <algorithm>

namespace rtc {

namespace {

using Seconds = std::chrono::duration<double>;

// What the stream carried over this span is its own rate.
constexpr std::chrono::seconds rate_window{1};
// Whatever the stream, a packet now and then still leaves.
constexpr double min_rate = 8000;

}  // namespace

Pacer::Pacer(const Settings& settings, Instant start)
    : settings_(settings),
      burst_(double(std::max<std::size_t>(settings.burst_bytes, 1))),
      slice_(std::min(burst_, double(std::max<std::size_t>(settings.slice_bytes, 1)))),
      budget_(burst_),
      rate_(std::max(min_rate, settings.factor * double(settings.target_bits_per_second))),
      updated_(start) {}

void Pacer::push(Packet packet, Instant now) {
  refill(now);
  const auto size = packet.bytes.size();
  queued_bytes_ += size;
  if (!packet.retransmission) {
    if (!recent_.empty() && recent_.back().first == now)
      recent_.back().second += size;
    else
      recent_.emplace_back(now, size);
    recent_bytes_ += size;
  }
  auto& queue = packet.retransmission ? retransmissions_ : media_;
  queue.push_back({std::move(packet), now});
  // All that waits is out by the time the oldest of it has waited `max_wait`. The rate for that
  // is held until the next push, so the queue drains evenly to its end (planned over at least a
  // tenth of the bound, however little of it is left).
  const auto left = std::max<std::chrono::nanoseconds>(deadline() - now, settings_.max_wait / 10);
  needed_rate_ = double(queued_bytes_) * 8 / Seconds(left).count();
  update_rate(now);
}

void Pacer::refill(Instant now) {
  if (now <= updated_) return;
  // While packets wait, a late caller gets a slice, or all that could no longer leave at the rate
  // within the wait bound where that is more: the bound holds however late the caller wakes.
  const double room = empty() ? burst_ : std::max(slice_, overdue(now));
  const double gained = Seconds(now - updated_).count() * rate_ / 8;
  budget_ = std::max(budget_, std::min(room, budget_ + gained));
  updated_ = now;
}

Pacer::Instant Pacer::deadline() const {
  const auto oldest = retransmissions_.empty() ? media_.front().since
                      : media_.empty()         ? retransmissions_.front().since
                                   : std::min(media_.front().since, retransmissions_.front().since);
  return oldest + settings_.max_wait;
}

double Pacer::overdue(Instant now) const {
  const double left = std::max(0.0, Seconds(deadline() - now).count());
  return double(queued_bytes_) - left * rate_ / 8;
}

void Pacer::update_rate(Instant now) {
  while (!recent_.empty() && now - recent_.front().first >= rate_window) {
    recent_bytes_ -= recent_.front().second;
    recent_.pop_front();
  }
  const double carried = double(recent_bytes_) * 8 / Seconds(rate_window).count();
  const double stream = std::max(double(settings_.target_bits_per_second), carried);
  rate_ = std::max({settings_.factor * stream, needed_rate_, min_rate});
}

std::optional<Pacer::Packet> Pacer::pop(Instant now) {
  if (empty()) return std::nullopt;
  refill(now);
  update_rate(now);
  if (budget_ <= 0) return std::nullopt;
  auto& queue = retransmissions_.empty() ? media_ : retransmissions_;
  auto packet = std::move(queue.front().packet);
  queue.pop_front();
  queued_bytes_ -= packet.bytes.size();
  if (empty()) needed_rate_ = 0;
  budget_ = std::max(budget_ - double(packet.bytes.size()), -slice_);
  return packet;
}

std::optional<Pacer::Instant> Pacer::next_send() const {
  if (empty()) return std::nullopt;
  if (budget_ > 0) return updated_;
  // About a millisecond's worth, but never more than a slice.
  const double resume_at = std::clamp(rate_ / 8 / 1000, 1.0, slice_);
  return updated_ +
         std::chrono::ceil<std::chrono::nanoseconds>(Seconds((resume_at - budget_) * 8 / rate_));
}

void Pacer::clear() {
  retransmissions_.clear();
  media_.clear();
  queued_bytes_ = 0;
  needed_rate_ = 0;
}

}  // namespace rtc
