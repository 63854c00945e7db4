#include "rtc/pacer.hpp"

#include <algorithm>

namespace rtc {

namespace {

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

}  // namespace

Pacer::Pacer(std::size_t burst_bytes, std::uint64_t rate_bits_per_second, Instant start)
    : burst_(std::int64_t(std::max<std::size_t>(burst_bytes, 1))),
      rate_(std::max<std::uint64_t>(rate_bits_per_second, 8)),
      budget_(burst_),
      updated_(start),
      max_queued_(std::max<std::size_t>(
          std::size_t(burst_),
          std::size_t(rate_ / 8 / 1000 * std::uint64_t(max_wait.count())))) {
  // A millisecond's worth, but never more than the bucket holds.
  resume_at_ = std::clamp<std::int64_t>(std::int64_t(rate_ / 8 / 1000), 1, burst_);
}

void Pacer::push(std::vector<std::uint8_t> packet, bool retransmission) {
  queued_bytes_ += packet.size();
  (retransmission ? retransmissions_ : media_).push_back(std::move(packet));
}

void Pacer::refill(Instant now) {
  if (now <= updated_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - updated_).count();
  updated_ = now;
  // Past a second every bucket this small is full again; the cap also keeps the product in range.
  if (elapsed >= nanoseconds_per_second) {
    budget_ = burst_;
    return;
  }
  const auto gained = std::int64_t(double(elapsed) * double(rate_) / 8.0 / 1e9);
  budget_ = std::min(burst_, budget_ + gained);
}

std::optional<std::vector<std::uint8_t>> Pacer::pop(Instant now) {
  if (empty()) return std::nullopt;
  refill(now);
  if (budget_ <= 0 && !overflowing()) return std::nullopt;
  auto& queue = retransmissions_.empty() ? media_ : retransmissions_;
  auto packet = std::move(queue.front());
  queue.pop_front();
  queued_bytes_ -= packet.size();
  budget_ = std::max(budget_ - std::int64_t(packet.size()), -burst_);
  return packet;
}

std::optional<Pacer::Instant> Pacer::next_send() const {
  if (empty()) return std::nullopt;
  if (budget_ > 0 || overflowing()) return updated_;
  const auto missing = double(resume_at_ - budget_);
  const auto wait = std::int64_t(missing * 8.0 * 1e9 / double(rate_)) + 1;
  return updated_ + std::chrono::nanoseconds(wait);
}

void Pacer::clear() {
  retransmissions_.clear();
  media_.clear();
  queued_bytes_ = 0;
}

}  // namespace rtc
