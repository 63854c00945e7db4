/*
 * Tests the ICE agent as the controlling side against one scripted remote candidate. The fixture
 * builds an agent with fresh local credentials, a 1 s consent interval and a 4 s consent timeout.
 * It gives the agent one host candidate, the remote credentials and one remote candidate. Tests
 * drive the agent only through handle_timeout and handle_stun at chosen instants. take pulls and
 * parses the next transmit, and answer turns a check into a binding success signed with the remote
 * password. connect chains these into the check, nomination and connected event that later tests
 * start from.
 */
#include "rtc/ice.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using rtc::ice::Agent;

const auto local_address = *platform::SocketAddress::parse("127.0.0.1:4000");
const auto remote_address = *platform::SocketAddress::parse("127.0.0.1:5000");
const rtc::ice::Credentials remote{"rmte", "remote-password-0123456789"};

struct Parsed {
  std::vector<std::uint8_t> bytes;
  rtc::stun::Message message;
};

// When nothing was transmitted, the test is marked failed and an empty Parsed is returned.
Parsed take(Agent& agent, const platform::SocketAddress& expected_destination) {
  auto t = agent.poll_transmit();
  EXPECT_TRUE(t);
  if (!t) return {};
  EXPECT_EQ(t->destination, expected_destination);
  auto m = rtc::stun::parse(t->contents);
  EXPECT_TRUE(m);
  return {t->contents, *m};
}

// The success echoes the request's transaction ID, reports local_address as the mapped address,
// and is finished with key, which the agent checks as integrity.
std::vector<std::uint8_t> success_for(const rtc::stun::Message& request, const std::string& key) {
  return rtc::stun::Builder(rtc::stun::Method::binding, rtc::stun::Class::success,
                            request.transaction)
      .add_xor_address(local_address)
      .finish(key);
}

class IceAgent : public ::testing::Test {
 protected:
  IceAgent() : agent(rtc::ice::Credentials::random(), timing()) {
    agent.set_local_candidate(local_address, rtc::ice::host_priority());
    agent.set_remote_credentials(remote);
    // This remote candidate is where every check in the fixture goes.
    agent.add_remote_candidate(remote_address, 2130706431);
  }
  static rtc::ice::Timing timing() {
    rtc::ice::Timing t;
    t.consent_interval = 1s;
    t.consent_timeout = 4s;
    return t;
  }
  void answer(const Parsed& check, rtc::ice::Instant at) {
    auto reply = success_for(check.message, remote.password);
    agent.handle_stun(at, remote_address, reply, *rtc::stun::parse(reply));
  }
  // Runs checks and nomination to the connected state.
  void connect() {
    // The first timeout sends a connectivity check. Answering it at 5 ms makes the agent send a
    // second check carrying USE-CANDIDATE, and answering that at 10 ms yields the connected event.
    agent.handle_timeout(start);
    auto check = take(agent, remote_address);
    answer(check, start + 5ms);
    auto nomination = take(agent, remote_address);
    ASSERT_TRUE(nomination.message.use_candidate());
    answer(nomination, start + 10ms);
    ASSERT_EQ(agent.poll_event(), rtc::ice::AgentEvent::connected);
  }

  rtc::ice::Instant start{};
  Agent agent;
};

TEST_F(IceAgent, ChecksCarryControllingCredentials) {
  agent.handle_timeout(start);
  auto check = take(agent, remote_address);
  EXPECT_EQ(check.message.cls, rtc::stun::Class::request);
  // The username is the remote ufrag, a colon, then the local ufrag, and the message is signed
  // with the remote password.
  EXPECT_EQ(check.message.username(), remote.ufrag + ":" + agent.local_credentials().ufrag);
  EXPECT_EQ(check.message.ice_controlling(), agent.tie_breaker());
  EXPECT_TRUE(check.message.priority());
  EXPECT_FALSE(check.message.use_candidate());
  EXPECT_TRUE(rtc::stun::check_integrity(check.bytes, check.message, remote.password));
  EXPECT_TRUE(rtc::stun::check_fingerprint(check.bytes, check.message));
}

TEST_F(IceAgent, UnansweredChecksAreRetransmittedThenGivenUp) {
  agent.handle_timeout(start);
  auto first = take(agent, remote_address);
  int sent = 1;
  // Ticks every 10 ms for 20 s, and each resend must be byte-identical to the first check. Seven
  // sends are expected in all, the first included, before the agent stops setting a timer.
  for (auto t = start; t < start + 20s; t += 10ms) {
    agent.handle_timeout(t);
    while (auto again = agent.poll_transmit()) {
      EXPECT_EQ(again->contents, first.bytes);
      ++sent;
    }
  }
  EXPECT_EQ(sent, 7);
  EXPECT_FALSE(agent.next_timeout());
  EXPECT_FALSE(agent.connected());
}

TEST_F(IceAgent, NominatesAfterASuccessfulCheck) {
  connect();
  EXPECT_EQ(agent.selected(), remote_address);
}

TEST_F(IceAgent, HigherPriorityFirstAndPairsStayPutForTheirChecks) {
  const auto low = *platform::SocketAddress::parse("127.0.0.1:5001");
  // The candidate at priority 100 waits behind the one at 2130706431, so the first check goes to
  // remote_address.
  agent.add_remote_candidate(low, 100);
  agent.handle_timeout(start);
  auto check = take(agent, remote_address);
  // A candidate that comes while that check is out must not take over its answer.
  agent.add_remote_candidate(*platform::SocketAddress::parse("127.0.0.1:5002"), 2130706432);
  answer(check, start + 5ms);
  auto nomination = take(agent, remote_address);
  EXPECT_TRUE(nomination.message.use_candidate());
}

TEST_F(IceAgent, AnswersWithWrongIntegrityAreIgnored) {
  agent.handle_timeout(start);
  auto check = take(agent, remote_address);
  // Signed with the wrong key, the reply must not count as a success.
  auto reply = success_for(check.message, "not-the-password");
  agent.handle_stun(start, remote_address, reply, *rtc::stun::parse(reply));
  EXPECT_FALSE(agent.poll_transmit());  // no nomination follows
  EXPECT_FALSE(agent.poll_event());
}

TEST_F(IceAgent, AnswersPeerChecks) {
  auto peer = *platform::SocketAddress::parse("127.0.0.1:6000");
  auto request = [&](const std::string& username, const std::string& key) {
    // Builds requests as a controlled peer would, with a fixed transaction ID, signed with the
    // given password.
    return rtc::stun::Builder(rtc::stun::Method::binding, rtc::stun::Class::request, {1, 2, 3})
        .add_string(rtc::stun::attr::username, username)
        .add_u64(rtc::stun::attr::ice_controlled, 7)
        .add_u32(rtc::stun::attr::priority, 1234)
        .finish(key);
  };
  const auto& local = agent.local_credentials();
  // A peer's check carries the local ufrag first and is signed with the local password. The
  // success sent back is signed with the same password and reports the peer's source address.
  auto good = request(local.ufrag + ":" + remote.ufrag, local.password);
  agent.handle_stun(start, peer, good, *rtc::stun::parse(good));
  auto reply = take(agent, peer);
  EXPECT_EQ(reply.message.cls, rtc::stun::Class::success);
  EXPECT_EQ(reply.message.xor_mapped_address(), peer);
  EXPECT_TRUE(rtc::stun::check_integrity(reply.bytes, reply.message, local.password));
  // The unknown source became a peer-reflexive candidate with a triggered check.
  agent.handle_timeout(start);
  auto triggered = take(agent, peer);
  EXPECT_EQ(triggered.message.cls, rtc::stun::Class::request);

  // A wrong password and an unknown username are both refused with a 401 error response rather
  // than ignored.
  for (const auto& bad : {request(local.ufrag + ":" + remote.ufrag, "wrong-password"),
                          request("someone:else", local.password)}) {
    agent.handle_stun(start, peer, bad, *rtc::stun::parse(bad));
    auto refusal = take(agent, peer);
    EXPECT_EQ(refusal.message.cls, rtc::stun::Class::error);
    EXPECT_EQ(refusal.message.error_code(), 401);
  }
}

TEST_F(IceAgent, ConsentLapsesWithoutAnswers) {
  connect();
  // Starts from the instant of the last answer in connect.
  auto t = start + 10ms;
  int consent_checks = 0;
  std::optional<rtc::ice::AgentEvent> event;
  // Steps of 50 ms, stopping on the first event; because t advances once more after that, it ends
  // one step past the tick that produced the event.
  for (; t < start + 10s && !event; t += 50ms) {
    agent.handle_timeout(t);
    while (auto sent = agent.poll_transmit()) ++consent_checks;
    event = agent.poll_event();
  }
  EXPECT_EQ(event, rtc::ice::AgentEvent::consent_lost);
  EXPECT_GE(t - start, 4s);
  // With a 4 s consent timeout, the lapse must land within one step of it. With a 1 s interval, at
  // least three consent checks go out unanswered in the meantime.
  EXPECT_LT(t - start, 4s + 100ms);
  EXPECT_GE(consent_checks, 3);
  // Losing consent clears the selected address.
  EXPECT_FALSE(agent.selected());
}

TEST_F(IceAgent, AnsweredConsentKeepsTheConnection) {
  connect();
  for (auto t = start + 10ms; t < start + 20s; t += 50ms) {
    agent.handle_timeout(t);
    while (auto sent = agent.poll_transmit()) {
      auto m = rtc::stun::parse(sent->contents);
      // Only requests get a reply, each answered at the tick it was sent, so consent never runs
      // out over 20 s and no event appears.
      if (m->cls == rtc::stun::Class::request) answer({sent->contents, *m}, t);
    }
    ASSERT_FALSE(agent.poll_event());
  }
  EXPECT_TRUE(agent.connected());
}

}  // namespace
