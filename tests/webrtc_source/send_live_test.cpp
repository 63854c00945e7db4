#include "src/webrtc_source/send_live.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using webrtc_source::LiveState;

// Engine outputs from a script; once it runs out, a timeout that is always due.
struct ScriptedOutput final : webrtc_source::RtcOutput {
  std::deque<rtc::Output> outputs;
  rtc::Instant due{};
  int timeouts = 0;

  Result<rtc::Output> next_output() override {
    if (outputs.empty()) return rtc::Output{due};
    auto next = std::move(outputs.front());
    outputs.pop_front();
    return next;
  }
  Result<void> timeout(rtc::Instant) override {
    ++timeouts;
    return {};
  }
  std::vector<std::vector<std::uint8_t>> recycled;
  void recycle(std::vector<std::uint8_t> buffer) override { recycled.push_back(std::move(buffer)); }
};

platform::UdpSocket loopback_socket() {
  return platform::UdpSocket::bind({platform::IpAddress::loopback_v4(), 0}).value();
}

TEST(Drain, ReturnsAtOnceOnAFutureTimeout) {
  auto socket = loopback_socket();
  const rtc::Instant now{10s};
  ScriptedOutput engine;
  engine.outputs.push_back(rtc::Output{now + 5ms});
  LiveState state;
  auto next = webrtc_source::drain(engine, socket, state, [&] { return now; });
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, now + 5ms);
  EXPECT_EQ(engine.timeouts, 0);
}

TEST(Drain, FeedsAtMost1024TimeoutsThenReturnsThePastInstant) {
  auto socket = loopback_socket();
  const rtc::Instant now{10s};
  ScriptedOutput engine;
  engine.due = now - 1ms;
  LiveState state;
  auto next = webrtc_source::drain(engine, socket, state, [&] { return now; });
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, now - 1ms);
  EXPECT_EQ(engine.timeouts, 1024);
}

TEST(Drain, SendsDatagramsAndNotesEvents) {
  auto socket = loopback_socket();
  auto peer = loopback_socket();
  ASSERT_TRUE(peer.set_read_timeout(1s));
  const rtc::Instant now{10s};
  ScriptedOutput engine;
  engine.outputs.push_back(rtc::Event{rtc::Connected{}});
  engine.outputs.push_back(rtc::Event{rtc::PeerStats{}});
  engine.outputs.push_back(rtc::Event{rtc::PeerStats{}});
  engine.outputs.push_back(rtc::Event{rtc::KeyframeRequest{"0", false}});
  engine.outputs.push_back(rtc::Event{rtc::ChannelOpen{1, "myvornel-control"}});
  engine.outputs.push_back(
      rtc::Transmit{socket.local_address().value(), peer.local_address().value(), {1, 2, 3}});
  engine.outputs.push_back(rtc::Output{now + 1s});
  LiveState state;
  ASSERT_TRUE(webrtc_source::drain(engine, socket, state, [&] { return now; }));
  EXPECT_TRUE(state.connected);
  EXPECT_TRUE(state.keyframe_requested);
  EXPECT_EQ(state.peer_stats, 2u);
  std::uint8_t buffer[16];
  auto got = peer.receive(buffer);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size, 3u);

  engine.outputs.push_back(rtc::Event{rtc::Closed{"consent lost"}});
  engine.outputs.push_back(rtc::Output{now + 1s});
  ASSERT_TRUE(webrtc_source::drain(engine, socket, state, [&] { return now; }));
  EXPECT_FALSE(state.connected);
}

// Runs longer than one batch, an event in between and a datagram the kernel refuses: everything
// before the refused one arrives in order, the refusal is the result, every buffer comes back.
TEST(Drain, SendsLongRunsInOrderAndStopsAtTheFirstRefusedDatagram) {
  auto socket = loopback_socket();
  auto peer = loopback_socket();
  ASSERT_TRUE(peer.set_read_timeout(1s));
  const auto from = socket.local_address().value();
  const auto to = peer.local_address().value();
  const rtc::Instant now{10s};
  auto datagram = [](int i) {
    return std::vector<std::uint8_t>{std::uint8_t(i), std::uint8_t(i >> 8), 7};
  };
  ScriptedOutput engine;
  for (int i = 0; i < 150; ++i) {
    engine.outputs.push_back(rtc::Transmit{from, to, datagram(i)});
    if (i == 100) engine.outputs.push_back(rtc::Event{rtc::PeerStats{}});
  }
  engine.outputs.push_back(rtc::Output{now + 1s});
  LiveState state;
  ASSERT_TRUE(webrtc_source::drain(engine, socket, state, [&] { return now; }));
  EXPECT_EQ(state.peer_stats, 1u);
  EXPECT_EQ(engine.recycled.size(), 150u);
  std::uint8_t buffer[16];
  for (int i = 0; i < 150; ++i) {
    auto got = peer.receive(buffer);
    ASSERT_TRUE(got && *got) << i;
    ASSERT_EQ(std::vector<std::uint8_t>(buffer, buffer + (*got)->size), datagram(i)) << i;
  }

  const platform::SocketAddress nowhere{platform::IpAddress::loopback_v4(), 0};
  engine.outputs.push_back(rtc::Transmit{from, to, datagram(1)});
  engine.outputs.push_back(rtc::Transmit{from, nowhere, datagram(2)});
  engine.outputs.push_back(rtc::Transmit{from, to, datagram(3)});
  engine.outputs.push_back(rtc::Output{now + 1s});
  auto refused = webrtc_source::drain(engine, socket, state, [&] { return now; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("UDP send to 127.0.0.1:0: "))
      << refused.error().message;
  auto got = peer.receive(buffer);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + (*got)->size), datagram(1));
  ASSERT_TRUE(peer.set_read_timeout(50ms));
  got = peer.receive(buffer);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// A closed event before the connection came up is the end of the share, with the engine's reason;
// one after it is a lost connection, which the send loop handles by its connect deadline.
TEST(Drain, KeepsTheReasonOfAClosingOnlyBeforeTheConnection) {
  auto socket = loopback_socket();
  const rtc::Instant now{10s};
  for (const bool connected_first : {false, true}) {
    ScriptedOutput engine;
    if (connected_first) engine.outputs.push_back(rtc::Event{rtc::Connected{}});
    engine.outputs.push_back(rtc::Event{rtc::Closed{"DTLS handshake failed"}});
    engine.outputs.push_back(rtc::Output{now + 1s});
    LiveState state;
    ASSERT_TRUE(webrtc_source::drain(engine, socket, state, [&] { return now; }));
    EXPECT_FALSE(state.connected);
    if (connected_first) {
      EXPECT_FALSE(state.closed_before_connected);
    } else {
      EXPECT_EQ(state.closed_before_connected, "DTLS handshake failed");
    }
  }
}

// The loop's wait ends at the engine's next timeout and is short enough to see the running flag.
TEST(LoopWait, NeverPastTheDueInstantAndAtMost20Ms) {
  const rtc::Instant now{10s};
  const struct {
    rtc::Instant due;
    std::chrono::nanoseconds wait;
  } cases[] = {
      {now - 1s, 0ns},   {now, 0ns},       {now + 300us, 300us},
      {now + 20ms, 20ms}, {now + 1s, 20ms}, {rtc::Instant::max(), 20ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(webrtc_source::loop_wait(now, c.due), c.wait) << (c.due - now).count();
}

// A frame or the closing of the queue ends the loop's wait at once, with no datagram and no
// time-out needed; once the watch is gone the producer no longer reaches the wake-up.
TEST(QueueWatch, AFrameOrTheClosingEndsTheSocketWait) {
  auto socket = loopback_socket();
  const auto wakeup = platform::Wakeup::create().value();
  webrtc_source::FrameQueue queue(1);
  auto wait_long = [&] { return socket.wait(1h, wakeup).value(); };
  {
    const webrtc_source::QueueWatch watch(queue, wakeup);
    std::jthread producer([&] { queue.push_wait(webrtc_source::LiveFrame{}); });
    auto ready = wait_long();
    EXPECT_TRUE(ready.woken);
    EXPECT_FALSE(ready.datagram);
    producer.join();
    ASSERT_TRUE(queue.pop());

    std::jthread closer([&] { queue.close(); });
    ready = wait_long();
    EXPECT_TRUE(ready.woken);
  }
  webrtc_source::FrameQueue later(1);
  {
    const webrtc_source::QueueWatch watch(later, wakeup);
  }
  ASSERT_TRUE(later.push_wait(webrtc_source::LiveFrame{}));
  const auto ready = socket.wait(0s, wakeup).value();
  EXPECT_FALSE(ready.woken);
}

TEST(LiveRtcConfig, OneH264FormatWithCaptureTimeAndStatistics) {
  const auto config = webrtc_source::live_rtc_config(0x42e01f);
  ASSERT_EQ(config.video_codecs.size(), 1u);
  EXPECT_EQ(config.video_codecs[0].payload_type, 108);
  EXPECT_EQ(config.video_codecs[0].rtx_payload_type, 109);
  EXPECT_EQ(config.video_codecs[0].packetization_mode, 1);
  EXPECT_EQ(config.video_codecs[0].profile_level_id, 0x42e01fu);
  EXPECT_EQ(config.abs_capture_time_id, 5);
  EXPECT_EQ(config.stats_interval, std::chrono::milliseconds(1000));
}

TEST(SendLive, FrameRateOutsideOneTo240FailsBeforeAnySocket) {
  webrtc_source::FrameQueue queue(1);
  std::atomic<bool> running{true};
  for (std::uint32_t fps : {0u, 241u}) {
    webrtc_source::LiveOptions options;
    options.fps = fps;
    // A bind address that cannot be bound would fail otherwise: the check comes first.
    options.bind = {platform::IpAddress::v4(203, 0, 113, 9), 9};
    auto result = webrtc_source::send_live(options, queue, [] { return Result<void>{}; }, running);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "fps must be between 1 and 240");
  }
  webrtc_source::LiveOptions options;
  options.fps = 240;
  options.bind = {platform::IpAddress::v4(203, 0, 113, 9), 9};
  auto result = webrtc_source::send_live(options, queue, [] { return Result<void>{}; }, running);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message, "fps must be between 1 and 240");
}

}  // namespace
