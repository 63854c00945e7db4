#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "src/pacing_slot.hpp"

// The pacing mailbox in front of the hardware encoder. It holds at most one converted frame, a
// newer one replacing it, and lets it into the encoder only when the encoder has asked for
// input, has room, and one pacing interval has passed since the previous submission's slot. It
// has no clock, lock or thread: the owner passes the time in and carries out the returned
// actions in order under its own lock.
// GCC 12 reports moving out of an engaged std::optional as a possibly uninitialised read once
// the calls are inlined (GCC bug 80635).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace windows_encoder {

using MailboxInstant = std::chrono::steady_clock::time_point;

template <class Frame>
struct MailboxAction {
  enum class Kind {
    // Hand the frame to the encoder now; the mailbox has already counted it as in flight.
    Submit,
    // The frame was replaced before it could be submitted; give its resources back.
    Recycle,
  };

  Kind kind;
  Frame frame;

  bool is_submit() const { return kind == Kind::Submit; }
  bool is_recycle() const { return kind == Kind::Recycle; }
};

// At most two actions, a Recycle always before a Submit. Fixed storage: the operations run
// under the encoder lock for every frame and should not allocate.
template <class Frame>
class MailboxActions {
 public:
  using Action = MailboxAction<Frame>;

  class iterator {
   public:
    explicit iterator(std::optional<Action>* at) : at_(at) {}
    Action& operator*() const { return **at_; }
    Action* operator->() const { return &**at_; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    std::optional<Action>* at_;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Action& operator[](std::size_t index) { return *slots_[index]; }
  const Action& operator[](std::size_t index) const { return *slots_[index]; }
  iterator begin() { return iterator(slots_.data()); }
  iterator end() { return iterator(slots_.data() + size_); }

  void push(typename Action::Kind kind, Frame frame) {
    slots_[size_++].emplace(Action{kind, std::move(frame)});
  }

 private:
  std::array<std::optional<Action>, 2> slots_;
  std::size_t size_ = 0;
};

template <class Frame>
class FrameMailbox {
 public:
  using Action = MailboxAction<Frame>;
  using Actions = MailboxActions<Frame>;

  // No waiting frame, no previous submission and no credit: nothing leaves before the
  // encoder's first request for input. An in-flight limit of 0 would stall forever, so it is 1.
  FrameMailbox(std::chrono::nanoseconds pacing_interval, std::size_t in_flight_limit)
      : max_in_flight(std::max<std::size_t>(in_flight_limit, 1)), interval(pacing_interval) {}

  // The capture side converted a new frame; it replaces any frame still waiting.
  Actions frame_converted(Frame frame, MailboxInstant now) {
    Actions actions;
    if (pending) {
      ++frames_replaced;
      actions.push(Action::Kind::Recycle, std::move(*pending));
    }
    pending.emplace(std::move(frame));
    // Counted only when the pacing interval alone holds the frame back.
    if (credits > 0 && in_flight < max_in_flight && too_soon(now)) ++frames_deferred;
    submit_if_ready(actions, now);
    return actions;
  }

  // The encoder asked for input. Requests beyond the in-flight limit are not stored.
  Actions input_requested(MailboxInstant now) {
    if (credits < max_in_flight) ++credits;
    Actions actions;
    submit_if_ready(actions, now);
    return actions;
  }

  // The encoder produced a frame, so one fewer is inside it.
  Actions output_produced(MailboxInstant now) {
    if (in_flight > 0) --in_flight;
    Actions actions;
    submit_if_ready(actions, now);
    return actions;
  }

  // The pacing thread's turn: a Submit when the waiting frame may go now.
  std::optional<Action> poll(MailboxInstant now) {
    Actions actions;
    submit_if_ready(actions, now);
    if (actions.empty()) return std::nullopt;
    return std::move(actions[0]);
  }

  // When the waiting frame may go, if only the pacing interval holds it back; otherwise none,
  // and the pacing thread waits for a wake-up instead.
  std::optional<MailboxInstant> deadline() const {
    if (!pending || credits == 0 || in_flight >= max_in_flight || !last_submit) {
      return std::nullopt;
    }
    return *last_submit + interval;
  }

  // The state is open to the owner: it reads the counters for its status lines, counts the
  // frames it drops itself in `frames_replaced`, and takes `pending` out when the encoder ends.
  std::optional<MailboxInstant> last_submit;
  std::size_t max_in_flight;
  std::size_t credits = 0;
  std::size_t in_flight = 0;
  std::uint64_t frames_replaced = 0;
  std::uint64_t frames_deferred = 0;
  std::optional<Frame> pending;
  std::chrono::nanoseconds interval;

 private:
  // Compared as an elapsed time so that a huge interval cannot overflow the time point.
  bool too_soon(MailboxInstant now) const {
    return last_submit && now - *last_submit < interval;
  }

  void submit_if_ready(Actions& actions, MailboxInstant now) {
    if (credits == 0 || in_flight >= max_in_flight || too_soon(now) || !pending) return;
    --credits;
    ++in_flight;
    // Recording a late moment would shift every later slot and make frames arriving at the rate
    // wait ever longer.
    last_submit = pacing::kept_slot(last_submit, now, interval);
    actions.push(Action::Kind::Submit, std::move(*pending));
    pending.reset();
  }
};

}  // namespace windows_encoder

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
