#include "src/frame_mailbox.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace std::chrono;
using windows_encoder::FrameMailbox;
using windows_encoder::MailboxActions;
using windows_encoder::MailboxInstant;

namespace {

constexpr nanoseconds kInterval = 33'333'333ns;
const MailboxInstant t0 = MailboxInstant{} + 1000s;

using Mailbox = FrameMailbox<int>;

// "R1 S2": recycle frame 1, then submit frame 2.
std::string show(MailboxActions<int> actions) {
  std::string text;
  for (const auto& action : actions) {
    if (!text.empty()) text += ' ';
    text += (action.is_submit() ? "S" : "R") + std::to_string(action.frame);
  }
  return text;
}

std::string show(const std::optional<windows_encoder::MailboxAction<int>>& action) {
  return action ? (action->is_submit() ? "S" : "R") + std::to_string(action->frame) : "";
}

// A mailbox that submitted frame 0 at t0 and has one credit and nothing in flight again, so
// that only the pacing interval can hold the next frame back.
Mailbox after_one_submission() {
  Mailbox mailbox(kInterval, 2);
  EXPECT_EQ(show(mailbox.input_requested(t0)), "");
  EXPECT_EQ(show(mailbox.frame_converted(0, t0)), "S0");
  EXPECT_EQ(show(mailbox.output_produced(t0)), "");
  EXPECT_EQ(show(mailbox.input_requested(t0)), "");
  return mailbox;
}

}  // namespace

TEST(FrameMailbox, ReplacesFramesUntilTheEncoderAsksForInput) {
  Mailbox mailbox(kInterval, 2);
  EXPECT_EQ(show(mailbox.frame_converted(1, t0)), "");
  EXPECT_EQ(show(mailbox.frame_converted(2, t0 + 1s)), "R1");
  EXPECT_EQ(show(mailbox.frame_converted(3, t0 + 2s)), "R2");
  EXPECT_EQ(mailbox.frames_replaced, 2u);
  EXPECT_EQ(mailbox.frames_deferred, 0u) << "a missing credit is not pacing";
  EXPECT_EQ(mailbox.deadline(), std::nullopt);
  EXPECT_EQ(show(mailbox.poll(t0 + 3s)), "");

  // No previous submission, so the interval does not apply to the first one.
  EXPECT_EQ(show(mailbox.input_requested(t0 + 2s)), "S3");
  EXPECT_EQ(mailbox.credits, 0u);
  EXPECT_EQ(mailbox.in_flight, 1u);
  EXPECT_EQ(mailbox.last_submit, t0 + 2s);
  EXPECT_FALSE(mailbox.pending);
}

TEST(FrameMailbox, PacesAtExactlyOneInterval) {
  // A submission less than one interval after its slot keeps the slot, so the slots stay on
  // one grid; after a longer pause the grid starts again at the submission.
  struct Case {
    nanoseconds after;
    const char* actions;
    std::uint64_t deferred;
    nanoseconds recorded;
  };
  const Case cases[] = {
      {0ns, "", 1, 0ns},
      {kInterval - 1ns, "", 1, 0ns},
      {kInterval, "S1", 0, kInterval},
      {kInterval + 1ns, "S1", 0, kInterval},
      {2 * kInterval - 1ns, "S1", 0, kInterval},
      {2 * kInterval, "S1", 0, 2 * kInterval},
      {10s, "S1", 0, 10s},
  };
  for (const auto& c : cases) {
    Mailbox mailbox = after_one_submission();
    EXPECT_EQ(show(mailbox.frame_converted(1, t0 + c.after)), c.actions) << c.after.count();
    EXPECT_EQ(mailbox.frames_deferred, c.deferred) << c.after.count();
    EXPECT_EQ(mailbox.frames_replaced, 0u);
    EXPECT_EQ(mailbox.last_submit, t0 + c.recorded) << c.after.count();
  }
}

// Frames come at exactly the pacing rate, each a fraction of a millisecond early or late, and
// the pacing thread submits a held-back frame a fraction of a millisecond after its deadline,
// as a woken thread does. No frame may be dropped or held back ever longer, and the n-th
// submission never comes before the first plus n intervals.
TEST(FrameMailbox, FramesAtTheRateWithJitterAreNeitherDelayedNorDropped) {
  constexpr nanoseconds arrival_jitter[] = {0us, -300us, 200us, -100us, 300us, -250us, 50us};
  constexpr nanoseconds wake_up_delay[] = {200us, 500us, 300us, 450us, 250us};
  constexpr nanoseconds encode_time = 1ms;
  constexpr int frames = 1800;  // a minute at 30 frames a second

  auto arrival = [&](int frame) {
    return t0 + frame * kInterval + arrival_jitter[frame % std::size(arrival_jitter)];
  };

  Mailbox mailbox(kInterval, 2);
  mailbox.input_requested(t0);
  std::optional<MailboxInstant> first_submit;
  int submitted = 0;
  nanoseconds worst_delay{};
  auto submit = [&](MailboxInstant arrived, MailboxInstant now) {
    if (!first_submit) first_submit = now;
    EXPECT_GE(now, *first_submit + submitted * kInterval) << "submission " << submitted;
    worst_delay = std::max(worst_delay, nanoseconds(now - arrived));
    ++submitted;
    // The encoder takes the frame, produces it and asks for the next.
    mailbox.output_produced(now + encode_time);
    mailbox.input_requested(now + encode_time);
  };

  for (int frame = 0; frame < frames; ++frame) {
    const MailboxInstant arrived = arrival(frame);
    const MailboxInstant next_arrival = arrival(frame + 1);
    for (auto& action : mailbox.frame_converted(frame, arrived)) {
      if (action.is_submit()) submit(arrived, arrived);
    }
    if (!mailbox.pending) continue;
    const auto deadline = mailbox.deadline();
    ASSERT_TRUE(deadline) << "frame " << frame;
    const MailboxInstant woken = *deadline + wake_up_delay[frame % std::size(wake_up_delay)];
    if (woken >= next_arrival) continue;  // the next frame will replace this one
    auto action = mailbox.poll(woken);
    ASSERT_TRUE(action && action->is_submit()) << "frame " << frame;
    submit(arrived, woken);
  }
  EXPECT_EQ(mailbox.frames_replaced, 0u);
  EXPECT_EQ(submitted, frames);
  EXPECT_LT(worst_delay, 2ms) << duration_cast<microseconds>(worst_delay).count() << " us";
}

TEST(FrameMailbox, PacingThreadSubmitsAtTheDeadline) {
  Mailbox mailbox = after_one_submission();
  EXPECT_EQ(mailbox.deadline(), std::nullopt) << "no frame waits";
  EXPECT_EQ(show(mailbox.frame_converted(1, t0 + 1ms)), "");
  ASSERT_EQ(mailbox.deadline(), t0 + kInterval);
  EXPECT_EQ(show(mailbox.poll(t0 + kInterval - 1ns)), "");
  EXPECT_EQ(show(mailbox.poll(t0 + kInterval)), "S1");
  EXPECT_EQ(mailbox.last_submit, t0 + kInterval);
  EXPECT_EQ(mailbox.deadline(), std::nullopt);
  EXPECT_EQ(mailbox.frames_deferred, 1u) << "poll does not count";
}

TEST(FrameMailbox, NewerFrameReplacesADeferredOneAndGoesAtOnce) {
  Mailbox mailbox = after_one_submission();
  EXPECT_EQ(show(mailbox.frame_converted(1, t0 + 1ms)), "");
  EXPECT_EQ(show(mailbox.frame_converted(2, t0 + 2ms)), "R1");
  EXPECT_EQ(show(mailbox.frame_converted(3, t0 + kInterval)), "R2 S3");
  EXPECT_EQ(mailbox.frames_replaced, 2u);
  EXPECT_EQ(mailbox.frames_deferred, 2u);
}

TEST(FrameMailbox, StoresNoMoreCreditsThanTheInFlightLimit) {
  Mailbox mailbox(kInterval, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(show(mailbox.input_requested(t0)), "");
  EXPECT_EQ(mailbox.credits, 2u);

  // Two credits take two frames, then the third waits for a request, not for pacing.
  EXPECT_EQ(show(mailbox.frame_converted(1, t0)), "S1");
  EXPECT_EQ(show(mailbox.frame_converted(2, t0 + kInterval)), "S2");
  EXPECT_EQ(show(mailbox.output_produced(t0 + kInterval)), "");
  EXPECT_EQ(show(mailbox.output_produced(t0 + kInterval)), "");
  EXPECT_EQ(show(mailbox.frame_converted(3, t0 + 5 * kInterval)), "");
  EXPECT_EQ(mailbox.frames_deferred, 0u);
  EXPECT_EQ(mailbox.deadline(), std::nullopt);
  EXPECT_EQ(show(mailbox.input_requested(t0 + 5 * kInterval)), "S3");
}

TEST(FrameMailbox, FullEncoderHoldsTheFrameUntilOutput) {
  Mailbox mailbox(kInterval, 2);
  mailbox.input_requested(t0);
  mailbox.input_requested(t0);
  EXPECT_EQ(show(mailbox.frame_converted(1, t0)), "S1");
  EXPECT_EQ(show(mailbox.frame_converted(2, t0 + kInterval)), "S2");
  EXPECT_EQ(show(mailbox.input_requested(t0 + kInterval)), "");
  EXPECT_EQ(mailbox.in_flight, 2u);

  EXPECT_EQ(show(mailbox.frame_converted(3, t0 + kInterval + 1ns)), "");
  EXPECT_EQ(mailbox.frames_deferred, 0u) << "a full encoder is not pacing";
  EXPECT_EQ(mailbox.deadline(), std::nullopt);
  EXPECT_EQ(show(mailbox.poll(t0 + 10s)), "");
  EXPECT_EQ(show(mailbox.output_produced(t0 + 2 * kInterval - 1ns)), "")
      << "room and a credit, but the interval still holds";
  EXPECT_EQ(mailbox.deadline(), t0 + 2 * kInterval);
  EXPECT_EQ(show(mailbox.output_produced(t0 + 2 * kInterval)), "S3");
  EXPECT_EQ(mailbox.in_flight, 1u);
  EXPECT_EQ(mailbox.credits, 0u);
}

TEST(FrameMailbox, OutputWithNothingInFlightStaysAtZeroAndStillSubmits) {
  Mailbox mailbox = after_one_submission();
  EXPECT_EQ(mailbox.in_flight, 0u);
  EXPECT_EQ(show(mailbox.frame_converted(1, t0 + 1ms)), "");
  EXPECT_EQ(show(mailbox.output_produced(t0 + 2ms)), "");
  EXPECT_EQ(mailbox.in_flight, 0u);
  EXPECT_EQ(show(mailbox.output_produced(t0 + kInterval)), "S1");
  EXPECT_EQ(mailbox.in_flight, 1u);
  EXPECT_EQ(mailbox.frames_deferred, 1u);
}

TEST(FrameMailbox, WithoutPreviousSubmissionThereIsNoDeadlineAndPollSubmits) {
  Mailbox mailbox(kInterval, 2);
  mailbox.input_requested(t0);
  mailbox.pending = 7;  // put back by the owner, as when it rebuilds its converter
  EXPECT_EQ(mailbox.deadline(), std::nullopt);
  EXPECT_EQ(show(mailbox.poll(t0)), "S7");
}

TEST(FrameMailbox, InFlightLimitIsAtLeastOne) {
  Mailbox mailbox(kInterval, 0);
  EXPECT_EQ(mailbox.max_in_flight, 1u);
  mailbox.input_requested(t0);
  EXPECT_EQ(show(mailbox.frame_converted(1, t0)), "S1");
}

TEST(FrameMailbox, MovesFramesThatCannotBeCopied) {
  FrameMailbox<std::unique_ptr<int>> mailbox(kInterval, 2);
  mailbox.frame_converted(std::make_unique<int>(1), t0);
  auto actions = mailbox.frame_converted(std::make_unique<int>(2), t0);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(actions[0].is_recycle());
  EXPECT_EQ(*actions[0].frame, 1);
  actions = mailbox.input_requested(t0);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(actions[0].is_submit());
  EXPECT_EQ(*actions[0].frame, 2);
}
