#include "platform/udp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/wakeup.hpp"

namespace {

using namespace std::chrono_literals;

// Long enough that a wait which does not end early fails the test by its own time limit.
constexpr auto forever = 1h;

platform::UdpSocket loopback_socket() {
  return platform::UdpSocket::bind({platform::IpAddress::loopback_v4(), 0}).value();
}

TEST(UdpWait, EndsWhenWokenFromAnotherThreadAndClearsTheWakeup) {
  auto socket = loopback_socket();
  const auto wakeup = platform::Wakeup::create().value();
  std::jthread waker([&] {
    std::this_thread::sleep_for(20ms);
    wakeup.signal();
  });
  auto ready = socket.wait(forever, wakeup);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->woken);
  EXPECT_FALSE(ready->datagram);
  waker.join();
  ready = socket.wait(0s, wakeup);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->woken);

  // Raised twice before a wait: one wake-up takes both. (Raised twice from another thread, the
  // second could land after the wait had already cleared the first.)
  wakeup.signal();
  wakeup.signal();
  ready = socket.wait(forever, wakeup);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->woken);
  ready = socket.wait(0s, wakeup);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->woken);
  EXPECT_FALSE(ready->datagram);
}

TEST(UdpWait, EndsOnADatagramThatIsThenReadWithoutBlocking) {
  auto socket = loopback_socket();
  auto peer = loopback_socket();
  const auto wakeup = platform::Wakeup::create().value();
  const std::uint8_t sent[] = {1, 2, 3};
  ASSERT_TRUE(peer.send_to(sent, socket.local_address().value()));

  auto ready = socket.wait(forever, wakeup);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->datagram);
  EXPECT_FALSE(ready->woken);
  std::uint8_t buffer[16];
  auto got = socket.receive_now(buffer);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size, 3u);
  EXPECT_EQ((*got)->source, peer.local_address().value());
  // Nothing more: an answer at once, though the socket has no read time-out.
  got = socket.receive_now(buffer);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(UdpWait, APassedTimeOutEndsWithNothing) {
  auto socket = loopback_socket();
  const auto wakeup = platform::Wakeup::create().value();
  for (const std::chrono::nanoseconds timeout : {0ns, -5000000ns}) {
    auto ready = socket.wait(timeout, wakeup);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(ready->datagram);
    EXPECT_FALSE(ready->woken);
  }
}

}  // namespace
