/*
 * Tests the code that watches and stops the encoder helper process: parsing its counter lines into
 * EncoderStats, the polling wait for exit, the shutdown sequence of waiting, killing and waiting
 * again, how the session result and the helper's exit combine, and the summary line. FakeHelper
 * implements HelperProcess with a clock that moves only when the code under test sleeps through
 * the Timer, so the timings are exact and no real time passes.
 */
#include "sender/src/helper_child.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using helper_child::EncoderStats;
using helper_child::HelperProcess;
using helper_child::Stopped;
using helper_child::Timer;
using platform::ExitStatus;

// The order matches the expected vectors in the test below.
std::vector<std::uint64_t> counters(const EncoderStats& stats) {
  return {stats.capture_queue_max_depth.load(), stats.encoder_max_depth.load(),
          stats.encoder_drops.load(), stats.capture_drops.load()};
}

TEST(UpdateEncoderStats, LastWellFormedValueOfEachCounterWins) {
  EncoderStats stats;
  helper_child::update_encoder_stats(
      "summary capture_queue_max_depth=1 encoder_max_depth=2 encoder_drops=0 capture_drops=5",
      stats);
  EXPECT_EQ(counters(stats), (std::vector<std::uint64_t>{1, 2, 0, 5}));

  // Each case runs on the stats left by the one before, so a rejected value leaves the earlier
  // number in place.
  const struct {
    const char* line;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {"encoder_drops=x7", {1, 2, 0, 5}},                      // not a number: kept
      {"encoder_drops=", {1, 2, 0, 5}},                        // empty
      {"encoder_drops=-3", {1, 2, 0, 5}},                      // sign other than plus
      {"encoder_drops=18446744073709551616", {1, 2, 0, 5}},    // overflow
      {"encoder_drops=+7", {1, 2, 7, 5}},                      // leading plus
      {"xcapture_drops=9 prefix_encoder_max_depth=8", {1, 2, 7, 5}},  // key inside a word
      {"capture_drops=3\tcapture_drops=4", {1, 2, 7, 4}},       // tab separates; last wins
      {"capture_queue_max_depth=6\u3000encoder_max_depth=9", {6, 9, 7, 4}},  // Unicode space
      {"encoder_drops=18446744073709551615", {6, 9, 18446744073709551615u, 4}},
  };
  for (const auto& c : cases) {
    helper_child::update_encoder_stats(c.line, stats);
    EXPECT_EQ(counters(stats), c.expected) << c.line;
  }
}

// A helper process that exits at a scripted instant of a clock that only sleeps move.
struct FakeHelper final : HelperProcess {
  // now starts at the clock's epoch and changes only through the Timer's sleep.
  std::chrono::steady_clock::time_point now{};
  // Unset means the helper never exits by itself.
  std::optional<std::chrono::steady_clock::time_point> exits_at;
  std::optional<std::chrono::milliseconds> exit_after_kill;
  std::uint32_t code = 0;
  // Counts try_wait calls.
  int questions = 0;
  int kills = 0;
  bool killed = false;
  bool fail_wait = false;

  Result<std::optional<ExitStatus>> try_wait() override {
    ++questions;
    if (fail_wait) return fail("wait failed");
    // After a kill the status is exit code 1, whatever code holds, which is how the stop tests
    // tell the killed outcome.
    if (exits_at && now >= *exits_at) return ExitStatus{killed ? 1u : code, 0};
    return std::nullopt;
  }
  Result<void> kill() override {
    ++kills;
    // Only the first kill schedules an exit; a later kill is only counted.
    if (!killed && exit_after_kill) {
      killed = true;
      exits_at = now + *exit_after_kill;
    }
    return {};
  }
  Timer timer() {
    // The Timer pairs a now function with a sleep function, and sleeping just moves now forward.
    return Timer{[this] { return now; }, [this](std::chrono::milliseconds pause) { now += pause; }};
  }
};

TEST(WaitForNaturalExit, AsksAtOnceThenEvery50MillisecondsUntilTheLimit) {
  FakeHelper helper;
  auto waited = helper_child::wait_for_natural_exit(helper, 1s, helper.timer());
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->has_value());
  EXPECT_EQ(helper.now.time_since_epoch(), 1000ms);
  // 21 questions means one at the start and one after each of 20 sleeps of 50 ms.
  EXPECT_EQ(helper.questions, 21);  // at 0, 50, ..., 1000 ms

  FakeHelper quick;
  quick.exits_at = quick.now;
  waited = helper_child::wait_for_natural_exit(quick, 1s, quick.timer());
  // A helper that has already exited is found by the single first question.
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ(quick.questions, 1);

  FakeHelper broken;
  broken.fail_wait = true;
  waited = helper_child::wait_for_natural_exit(broken, 5s, broken.timer());
  // A failing wait comes back as an error, not as "not exited yet".
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message, "wait failed");
}

TEST(StopHelper, OutcomesOfTheShutdown) {
  {  // exits by itself within the second
    FakeHelper helper;
    helper.exits_at = helper.now + 300ms;
    // true asks for the graceful wait: the helper exits at 300 ms, inside the one-second wait, so
    // it is never killed.
    auto stopped = helper_child::stop_helper(helper, true, helper.timer());
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->exited_by_itself);
    EXPECT_EQ(helper.kills, 0);
  }
  {  // still running after the second: killed
    FakeHelper helper;
    helper.exit_after_kill = 100ms;
    auto stopped = helper_child::stop_helper(helper, true, helper.timer());
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->exited_by_itself);
    EXPECT_EQ(stopped->status.to_string(), "exit code: 1");
    EXPECT_EQ(helper.kills, 1);
    // The kill comes at 1 s, and the exit follows 100 ms later.
    EXPECT_GE(helper.now.time_since_epoch(), 1100ms);
  }
  {  // standard input closed: one question, no grace
    FakeHelper helper;
    helper.exits_at = helper.now + 10ms;
    // An exit_after_kill of 0 makes the kill take effect at once; with false the kill comes before
    // any sleep, so the 10 ms exit is never reached and the clock stays at 0.
    helper.exit_after_kill = 0ms;
    auto stopped = helper_child::stop_helper(helper, false, helper.timer());
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->exited_by_itself);
    EXPECT_EQ(helper.kills, 1);
    EXPECT_EQ(helper.now.time_since_epoch(), 0ms);
  }
  {  // cannot be stopped: killed again, and the run fails
    FakeHelper helper;
    helper.exit_after_kill = 6s;
    auto stopped = helper_child::stop_helper(helper, true, helper.timer());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "encoder helper did not stop within 5 seconds");
    EXPECT_EQ(helper.kills, 2);
    // 1 s of grace and 5 s after the first kill make 6000 ms, and the helper would only exit at 7
    // s, so it is killed a second time and the call fails.
    EXPECT_EQ(helper.now.time_since_epoch(), 6000ms);
  }
  {  // a failing wait is the result at once
    FakeHelper helper;
    helper.fail_wait = true;
    auto stopped = helper_child::stop_helper(helper, true, helper.timer());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "wait failed");
    EXPECT_EQ(helper.kills, 0);
  }
}

TEST(HelperFormResult, SessionErrorFirstThenHowTheHelperEnded) {
  const Stopped clean{ExitStatus{0u, 0}, true};
  const Stopped failed{ExitStatus{3u, 0}, true};
  const Stopped killed{ExitStatus{1u, 0}, false};
  const Result<void> ok;
  const Result<void> broken = fail("session broke");

  // The session error wins even when the helper exited cleanly.
  EXPECT_EQ(helper_child::helper_form_result(broken, clean, true).error().message,
            "session broke");
  EXPECT_TRUE(helper_child::helper_form_result(ok, clean, true));
  EXPECT_EQ(helper_child::helper_form_result(ok, failed, true).error().message,
            "encoder helper exited with exit code: 3");
  // The killed helper's code 1 is an error when the third argument is true and is accepted when it
  // is false.
  EXPECT_EQ(helper_child::helper_form_result(ok, killed, true).error().message,
            "encoder helper exited with exit code: 1");
  EXPECT_TRUE(helper_child::helper_form_result(ok, killed, false));
}

TEST(SummaryLine, FixedCapacitiesAndTheCounters) {
  EncoderStats stats;
  stats.capture_queue_max_depth = 2;
  stats.encoder_max_depth = 3;
  stats.encoder_drops = 4;
  stats.capture_drops = 5;
  // elapsed is rounded to three decimals, so 12.3456 gives 12.346. The capacities 3 and 6 and the
  // queue_policy are fixed text, while the transport fields come from the queue::Stats argument.
  EXPECT_EQ(helper_child::summary_line(12.3456, "window", stats, queue::Stats{1, 1, 0}),
            "native_sender_summary elapsed_s=12.346 source=window capture_queue_capacity=3 "
            "capture_queue_max_depth=2 encoder_queue_capacity=6 encoder_max_depth=3 "
            "encoder_drops=4 capture_drops=5 transport_queue_capacity=1 "
            "transport_queue_max_depth=1 transport_queue_drops=0 queue_policy=backpressure");
}

}  // namespace
