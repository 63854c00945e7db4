#include "rtc/rtc.hpp"

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/ntp.hpp"
#include "rtc/rtp.hpp"
#include "tests/rtc/loopback_peer.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> access_unit(bool idr, std::size_t slice_bytes) {
  std::vector<std::uint8_t> au;
  auto nal = [&](std::uint8_t header, std::size_t length) {
    au.insert(au.end(), {0, 0, 0, 1, header});
    for (std::size_t i = 0; i < length; ++i) au.push_back(std::uint8_t(i * 7 + 1));
  };
  if (idr) {
    nal(0x67, 12);  // SPS
    nal(0x68, 4);   // PPS
  }
  nal(idr ? 0x65 : 0x41, slice_bytes);
  return au;
}

std::span<const std::byte> bytes_of(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(std::uint8_t(v >> shift));
}

// RTCP feedback: generic NACK (205/1), PLI (206/1), FIR (206/4).
std::vector<std::uint8_t> feedback(std::uint8_t type, std::uint8_t format, std::uint32_t media,
                                   std::vector<std::uint32_t> fci) {
  std::vector<std::uint8_t> p{std::uint8_t(0x80 | format), type, 0, std::uint8_t(2 + fci.size())};
  put32(p, 0x1234);
  put32(p, type == 206 && format == 4 ? 0 : media);
  for (auto word : fci) put32(p, word);
  return p;
}

class Engine : public ::testing::Test {
 protected:
  Engine() : engine(rtc::Rtc::create(rtc::RtcConfig{}, now).value()) {}

  void connect(bool gcm = false) {
    peer = std::make_unique<rtc_test::LoopbackPeer>(gcm);
    auto connected = peer->connect(engine, now);
    ASSERT_TRUE(connected) << connected.error().message;
    mid = *connected;
    ASSERT_TRUE(std::holds_alternative<rtc::Connected>(peer->events.at(0)));
    EXPECT_LT(peer->connect_ms, 50);
  }
  void write(bool idr, std::size_t bytes, std::uint64_t rtp_time,
             std::optional<std::chrono::system_clock::time_point> capture = std::nullopt) {
    auto writer = engine.writer(mid);
    ASSERT_TRUE(writer);
    if (capture) writer->set_abs_capture_time(*capture);
    ASSERT_TRUE(writer->write(108, now, {rtp_time, 90000}, access_unit(idr, bytes)));
    ASSERT_TRUE(peer->pump(engine, now));
  }
  std::vector<rtc::rtp::Packet> media() {
    std::vector<rtc::rtp::Packet> out;
    for (const auto& packet : peer->media) out.push_back(rtc::rtp::parse(bytes_of(packet)).value());
    return out;
  }
  template <class T>
  std::vector<T> events_of() {
    std::vector<T> out;
    for (const auto& e : peer->events)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }

  rtc::Instant now{};
  rtc::Rtc engine;
  std::unique_ptr<rtc_test::LoopbackPeer> peer;
  rtc::Mid mid;
};

TEST(EngineConfig, RefusesWhatItCannotOffer) {
  const std::vector<std::pair<const char*, std::function<void(rtc::RtcConfig&)>>> refused{
      {"two formats", [](auto& c) { c.video_codecs.resize(2); }},
      {"no format", [](auto& c) { c.video_codecs.clear(); }},
      {"extension id 15", [](auto& c) { c.abs_capture_time_id = 15; }},
      {"no burst", [](auto& c) { c.pacing_burst_bytes = 0; }},
      {"no slice", [](auto& c) { c.pacing_slice_bytes = 0; }},
      {"paced below the stream", [](auto& c) { c.pacing_factor = 0.5; }},
      {"no wait bound", [](auto& c) { c.pacing_max_wait = 0ms; }},
  };
  for (const auto& [name, change] : refused) {
    rtc::RtcConfig config;
    change(config);
    EXPECT_FALSE(rtc::Rtc::create(config, {})) << name;
  }
}

TEST_F(Engine, RefusesWhatItCannotUse) {
  auto any = *platform::SocketAddress::parse("0.0.0.0:1000");
  auto no_port = *platform::SocketAddress::parse("127.0.0.1:0");
  EXPECT_FALSE(engine.host_candidate(any, rtc::Protocol::udp));
  EXPECT_FALSE(engine.host_candidate(no_port, rtc::Protocol::udp));
  auto candidate =
      engine.host_candidate(*platform::SocketAddress::parse("127.0.0.1:1000"), rtc::Protocol::udp);
  ASSERT_TRUE(candidate);
  EXPECT_TRUE(engine.add_local_candidate(*candidate));
  EXPECT_FALSE(engine.add_local_candidate(*candidate));  // one host candidate only

  EXPECT_FALSE(engine.sdp_api().apply());  // nothing added
  auto change = engine.sdp_api();
  auto video = change.add_media(rtc::MediaKind::video, rtc::Direction::send_only, "s", "t");
  EXPECT_FALSE(engine.writer(video));  // not before the answer
  auto applied = change.apply();
  ASSERT_TRUE(applied);
  auto offer = applied->first.to_sdp_string();
  EXPECT_NE(offer.find("127.0.0.1 1000 typ host"), std::string::npos) << offer;
  EXPECT_NE(offer.find("a=sendonly"), std::string::npos);
  EXPECT_NE(offer.find("a=msid:s t"), std::string::npos);
  EXPECT_FALSE(change.apply());  // already waiting for its answer

  rtc_test::LoopbackPeer other;
  auto answer = rtc::SdpAnswer::from_sdp_string(other.answer(false));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(engine.accept_answer(rtc::SdpPendingOffer{}, std::move(*answer)));
  EXPECT_FALSE(rtc::SdpAnswer::from_sdp_string("not sdp"));

  const std::uint8_t junk[] = {0x50, 1, 2, 3};
  auto source = *platform::SocketAddress::parse("127.0.0.1:2000");
  EXPECT_FALSE(engine.handle_receive(now, rtc::Protocol::udp, source, candidate->address, junk));
  const std::uint8_t short_stun[] = {0, 1, 0, 0, 0x21, 0x12};
  EXPECT_FALSE(
      engine.handle_receive(now, rtc::Protocol::udp, source, candidate->address, short_stun));
}

TEST_F(Engine, ChangeOutlivesAMoveOfTheEngine) {
  auto candidate =
      engine.host_candidate(*platform::SocketAddress::parse("127.0.0.1:1000"), rtc::Protocol::udp);
  ASSERT_TRUE(candidate && engine.add_local_candidate(*candidate));
  auto change = engine.sdp_api();
  change.add_media(rtc::MediaKind::video, rtc::Direction::send_only, "s", "t");
  rtc::Rtc moved = std::move(engine);
  EXPECT_TRUE(change.apply());
}

TEST_F(Engine, SendsFramesAsSrtpWithCaptureTime) {
  for (bool gcm : {false, true}) {
    SCOPED_TRACE(gcm ? "AEAD_AES_128_GCM" : "AES_CM_128_HMAC_SHA1_80");
    now = {};
    engine = rtc::Rtc::create(rtc::RtcConfig{}, now).value();
    connect(gcm);
    auto writer = engine.writer(mid);
    ASSERT_TRUE(writer);
    // A writer outlives moves of its engine.
    rtc::Rtc moved = std::move(engine);
    engine = std::move(moved);
    auto params = writer->payload_params();
    ASSERT_EQ(params.size(), 1u);
    EXPECT_TRUE(params[0].is_h264());
    EXPECT_EQ(params[0].payload_type, 108);
    EXPECT_EQ(params[0].rtx_payload_type, 109);
    EXPECT_FALSE(writer->write(96, now, {0, 90000}, access_unit(true, 10)));

    auto capture = std::chrono::system_clock::time_point(1700000000s);
    write(true, 5000, 0, capture);
    write(false, 100, 3000, capture + 33ms);
    auto packets = media();
    ASSERT_GE(packets.size(), 6u);  // STAP-A, FU-A fragments, one single NAL unit
    EXPECT_EQ(packets.back().timestamp - packets.front().timestamp, 3000u);
    for (std::size_t i = 1; i < packets.size(); ++i) {
      EXPECT_EQ(std::uint16_t(packets[i].sequence - packets[i - 1].sequence), 1);
      EXPECT_EQ(packets[i].ssrc, packets[0].ssrc);
      EXPECT_EQ(packets[i].payload_type, 108);
    }
    EXPECT_TRUE(packets[packets.size() - 2].marker);
    EXPECT_TRUE(packets.back().marker);
    EXPECT_EQ(packets.front().abs_capture_time, rtc::ntp::from_system(capture));
    EXPECT_EQ(packets.back().abs_capture_time, rtc::ntp::from_system(capture + 33ms));
  }
}

TEST_F(Engine, PassiveAnswerMakesUsTheDtlsClient) {
  peer = std::make_unique<rtc_test::LoopbackPeer>(false, true);
  auto connected = peer->connect(engine, now);
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_LT(peer->connect_ms, 50);  // the hello goes out with ICE, not on a retransmission
  mid = *connected;
  write(true, 100, 0);
  EXPECT_FALSE(media().empty());
}

TEST_F(Engine, CaptureTimeIsLeftOutWhenTheAnswerDeclinesIt) {
  peer = std::make_unique<rtc_test::LoopbackPeer>();
  auto connected = peer->connect(engine, now, true, false);
  ASSERT_TRUE(connected);
  mid = *connected;
  write(true, 100, 0, std::chrono::system_clock::now());
  ASSERT_FALSE(media().empty());
  EXPECT_FALSE(media().front().abs_capture_time);
}

TEST_F(Engine, NackIsAnsweredWithRtx) {
  connect();
  write(true, 5000, 0);
  auto originals = media();
  auto lost = originals[2];
  std::vector<std::uint8_t> lost_payload(
      reinterpret_cast<const std::uint8_t*>(lost.payload.data()),
      reinterpret_cast<const std::uint8_t*>(lost.payload.data()) + lost.payload.size());
  peer->media.clear();
  // PID = the lost packet, BLP bit 1 = the one two after it.
  auto nack = feedback(205, 1, lost.ssrc, {std::uint32_t(lost.sequence) << 16 | 0x0002});
  ASSERT_TRUE(peer->send_rtcp(engine, nack, now));
  ASSERT_TRUE(peer->pump(engine, now));
  auto resent = media();
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0].payload_type, 109);
  EXPECT_NE(resent[0].ssrc, lost.ssrc);
  EXPECT_EQ(std::uint16_t(resent[1].sequence - resent[0].sequence), 1);
  auto osn =
      std::to_integer<int>(resent[0].payload[0]) << 8 | std::to_integer<int>(resent[0].payload[1]);
  EXPECT_EQ(osn, lost.sequence);
  EXPECT_TRUE(std::equal(lost_payload.begin(), lost_payload.end(),
                         reinterpret_cast<const std::uint8_t*>(resent[0].payload.data()) + 2));
  EXPECT_EQ(resent[0].timestamp, lost.timestamp);

  now += 1s;
  ASSERT_TRUE(peer->pump(engine, now));
  auto stats = events_of<rtc::PeerStats>();
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats.back().nack_count, 1u);
  EXPECT_EQ(stats.back().retransmitted_packets, 2u);
  EXPECT_EQ(stats.back().frames_sent, 1u);
  EXPECT_EQ(stats.back().packets_sent, originals.size());
}

TEST_F(Engine, PliAndFirBecomeKeyframeRequests) {
  connect();
  write(true, 100, 0);
  auto ssrc = media().front().ssrc;
  ASSERT_TRUE(peer->send_rtcp(engine, feedback(206, 1, ssrc, {}), now));
  ASSERT_TRUE(peer->send_rtcp(engine, feedback(206, 4, ssrc, {ssrc, 7u << 24}), now));
  // A repeated FIR (same command number) is the same request.
  ASSERT_TRUE(peer->send_rtcp(engine, feedback(206, 4, ssrc, {ssrc, 7u << 24}), now));
  ASSERT_TRUE(peer->send_rtcp(engine, feedback(206, 1, ssrc + 1, {}), now));  // not our stream
  ASSERT_TRUE(peer->pump(engine, now));
  auto requests = events_of<rtc::KeyframeRequest>();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].mid, mid);
  EXPECT_FALSE(requests[0].full_intra_request);
  EXPECT_TRUE(requests[1].full_intra_request);
}

TEST_F(Engine, SenderReportsAndRoundTrip) {
  connect();
  write(true, 100, 0, std::chrono::system_clock::time_point(1700000000s));
  now += 1s;
  ASSERT_TRUE(peer->pump(engine, now));
  ASSERT_FALSE(peer->rtcp.empty());
  const auto& sr = peer->rtcp.back();
  ASSERT_GE(sr.size(), 28u);
  EXPECT_EQ(sr[1], 200);
  std::uint32_t ssrc = std::uint32_t(sr[4]) << 24 | sr[5] << 16 | sr[6] << 8 | sr[7];
  std::uint64_t ntp = 0;
  for (int i = 8; i < 16; ++i) ntp = ntp << 8 | sr[std::size_t(i)];
  // One second after the frame's capture, as the engine reckons it from the given instants.
  EXPECT_EQ(rtc::ntp::to_system(ntp), std::chrono::system_clock::time_point(1700000001s));
  // A receiver report 40 ms later that held it for 10 ms: 30 ms round trip.
  now += 40ms;
  std::vector<std::uint8_t> rr{0x81, 201, 0, 7};
  put32(rr, 0x1234);
  put32(rr, ssrc);
  put32(rr, 0);
  put32(rr, 0);
  put32(rr, 0);
  put32(rr, std::uint32_t(ntp >> 16));
  put32(rr, 655);  // 10 ms in 1/65536 s
  ASSERT_TRUE(peer->send_rtcp(engine, rr, now));
  now += 1s;
  ASSERT_TRUE(peer->pump(engine, now));
  auto stats = events_of<rtc::PeerStats>();
  ASSERT_TRUE(stats.back().round_trip_time);
  EXPECT_NEAR(double(stats.back().round_trip_time->count()), 30000.0, 100.0);
}

TEST_F(Engine, FramesBeforeTheConnectionAreDropped) {
  peer = std::make_unique<rtc_test::LoopbackPeer>();
  peer->answer_checks = false;
  auto connected = peer->connect(engine, now);
  EXPECT_FALSE(connected);
  auto writer = engine.writer("0");
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->write(108, now, {0, 90000}, access_unit(true, 100)));
  EXPECT_TRUE(peer->media.empty());
}

TEST_F(Engine, LapsedConsentCloses) {
  connect();
  peer->answer_checks = false;
  for (int i = 0; i < 40 && events_of<rtc::Closed>().empty(); ++i) {
    now += 1s;
    ASSERT_TRUE(peer->pump(engine, now));
  }
  auto closed = events_of<rtc::Closed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].reason.find("consent"), std::string::npos);
  EXPECT_FALSE(engine.is_connected());
}

TEST_F(Engine, DtlsFromAStrangerIsIgnoredBeforeNomination) {
  rtc_test::LoopbackPeer stranger;  // a certificate of its own, named in no answer
  stranger.step_dtls();             // its ClientHello
  ASSERT_EQ(stranger.to_engine.size(), 1u);
  const auto from = *platform::SocketAddress::parse("127.0.0.1:3000");
  peer = std::make_unique<rtc_test::LoopbackPeer>();
  peer->on_answered = [&](rtc::Rtc& rtc) {
    EXPECT_TRUE(rtc.handle_receive(now, rtc::Protocol::udp, from, peer->engine_address,
                                   stranger.to_engine.front()));
    for (;;) {
      auto output = rtc.poll_output();
      ASSERT_TRUE(output);
      if (std::holds_alternative<rtc::Instant>(*output)) break;
      if (auto* t = std::get_if<rtc::Transmit>(&*output)) {
        EXPECT_NE(t->destination, from);
        peer->take(*t);
      }
    }
  };
  auto connected = peer->connect(engine, now);
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_TRUE(engine.is_connected());
}

TEST_F(Engine, PeerWithAnotherCertificateIsRefused) {
  peer = std::make_unique<rtc_test::LoopbackPeer>();
  peer->wrong_fingerprint = true;
  auto connected = peer->connect(engine, now);
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.error().message.find("fingerprint"), std::string::npos);
  EXPECT_FALSE(engine.is_connected());
  EXPECT_EQ(events_of<rtc::Connected>().size(), 0u);
}

// Pacing: what leaves the engine at each instant, following the timeouts it asks for.
class Pacing : public Engine {
 protected:
  static constexpr std::size_t packet_room = 1300;  // one packet: payload, headers, tag
  const rtc::RtcConfig defaults;
  const std::size_t burst = defaults.pacing_burst_bytes;
  const std::size_t slice = defaults.pacing_slice_bytes;

  struct Slice {
    rtc::Instant at;
    std::size_t packets = 0;
    std::size_t bytes = 0;
  };

  // `target` bits per second paced at 2.5 times that.
  void start(std::uint64_t target, std::chrono::milliseconds report_interval = 1s) {
    rtc::RtcConfig config;
    config.target_bitrate = target;
    config.sender_report_interval = report_interval;
    config.stats_interval = report_interval;
    engine = rtc::Rtc::create(config, now).value();
    connect();
  }
  void write_now(bool idr, std::size_t bytes, std::uint64_t rtp_time) {
    auto writer = engine.writer(mid);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(108, now, {rtp_time, 90000}, access_unit(idr, bytes)));
  }
  // Serves the engine's timeouts as they fall due until `until`; one slice per instant that
  // let media out.
  std::vector<Slice> run_until(rtc::Instant until) {
    std::vector<Slice> slices;
    for (;;) {
      auto before = peer->media.size();
      EXPECT_TRUE(peer->pump(engine, now));
      if (peer->media.size() > before) {
        Slice slice{now, peer->media.size() - before, 0};
        for (auto i = before; i < peer->media.size(); ++i) slice.bytes += peer->media[i].size();
        slices.push_back(slice);
      }
      auto next = engine.poll_output();
      EXPECT_TRUE(next && std::holds_alternative<rtc::Instant>(*next));
      auto at = std::get<rtc::Instant>(*next);
      EXPECT_GT(at, now);
      if (at > until) return slices;
      now = at;
    }
  }
  std::size_t media_bytes() const {
    std::size_t total = 0;
    for (const auto& packet : peer->media) total += packet.size();
    return total;
  }
};

TEST_F(Pacing, BigFrameLeavesInSlicesAtTheStreamsRateAndInOrder) {
  start(8'000'000);  // paced at 20 Mbit/s: 2.5 bytes per microsecond
  const auto begin = now;
  write_now(true, 200'000, 0);
  // A small frame written right behind it waits its turn.
  write_now(false, 5'000, 3000);
  auto slices = run_until(begin + 1s);
  ASSERT_GE(slices.size(), 10u);
  EXPECT_EQ(slices.front().at, begin);
  EXPECT_GE(slices.front().bytes, burst - packet_room);
  EXPECT_LE(slices.front().bytes, burst + packet_room);
  for (std::size_t i = 1; i < slices.size(); ++i) EXPECT_LE(slices[i].bytes, slice + packet_room);
  // After the first burst the rest follows at the rate.
  const auto expected = std::chrono::microseconds((media_bytes() - burst) * 2 / 5);
  const auto took = slices.back().at - begin;
  EXPECT_GE(took, expected - 1ms);
  EXPECT_LE(took, expected + 2ms);
  // Waits are about a millisecond, not a packet.
  EXPECT_GE((slices.back().at - slices[1].at) / (slices.size() - 2), 900us);
  auto packets = media();
  for (std::size_t i = 1; i < packets.size(); ++i)
    ASSERT_EQ(std::uint16_t(packets[i].sequence - packets[i - 1].sequence), 1) << i;
  EXPECT_EQ(packets.back().timestamp - packets.front().timestamp, 3000u);
  EXPECT_TRUE(packets.back().marker);
  EXPECT_FALSE(engine.media_pending());
}

TEST_F(Pacing, ALateWakeUpSendsASliceUnlessTheBoundNeedsMore) {
  start(8'000'000);  // 20 Mbit/s
  const auto begin = now;
  write_now(true, 400'000, 0);  // out in about 140 ms at the rate
  run_until(begin + 20ms);
  auto before = media_bytes();
  now += 30ms;  // the caller sleeps through 30 ms of sending; the rate still meets the bound
  ASSERT_TRUE(peer->pump(engine, now));
  EXPECT_GT(media_bytes(), before);
  EXPECT_LE(media_bytes() - before, slice + packet_room);

  // Asleep until 50 ms before the bound with about 280 KB left, which the rate sends in 110 ms:
  // what it cannot send in time leaves at once, the rest at the rate, all within the bound.
  now = begin + defaults.pacing_max_wait - 50ms;
  before = media_bytes();
  ASSERT_TRUE(peer->pump(engine, now));
  EXPECT_GT(media_bytes() - before, 100'000u);
  const auto slices = run_until(begin + 1s);
  EXPECT_FALSE(engine.media_pending());
  ASSERT_FALSE(slices.empty());
  EXPECT_LE(slices.back().at - begin, defaults.pacing_max_wait + 1ms);
  EXPECT_GE(slices.back().at - begin, defaults.pacing_max_wait - 10ms);
}

TEST_F(Pacing, OrdinaryFramesLeaveAtOnce) {
  start(10'000'000);
  // 40 KB every 33 ms, about what the target carries; each frame fits the refilled bucket.
  for (int frame = 0; frame < 5; ++frame) {
    const auto before = peer->media.size();
    write(frame == 0, 40'000, std::uint64_t(frame) * 3000);
    EXPECT_GE(peer->media.size(), before + 34);
    EXPECT_TRUE(media().back().marker) << frame;
    EXPECT_FALSE(engine.media_pending()) << frame;
    now += 33ms;
    ASSERT_TRUE(peer->pump(engine, now));
  }
}

TEST_F(Pacing, RetransmissionsAndReportsDoNotWaitBehindMedia) {
  start(8'000'000, 20ms);
  auto writer = engine.writer(mid);
  ASSERT_TRUE(writer);
  writer->set_abs_capture_time(std::chrono::system_clock::time_point(1700000000s));
  write_now(true, 400'000, 0);
  ASSERT_TRUE(peer->pump(engine, now));
  auto first = media();
  ASSERT_FALSE(first.empty());
  const auto written = first.size();
  // A NACK for the first packet while most of the frame still waits: its repair is next out.
  auto nack = feedback(205, 1, first[0].ssrc, {std::uint32_t(first[0].sequence) << 16});
  now += 2ms;
  ASSERT_TRUE(peer->send_rtcp(engine, nack, now));
  ASSERT_TRUE(peer->pump(engine, now));
  auto after = media();
  ASSERT_GT(after.size(), written);
  EXPECT_EQ(after[written].payload_type, 109);
  EXPECT_EQ(after[written + 1].payload_type, 108);
  // The sender report falls due at 20 ms, long before the frame is out (about 160 ms).
  peer->rtcp.clear();
  run_until(now + 25ms);
  EXPECT_FALSE(peer->rtcp.empty());
  EXPECT_LT(media_bytes(), 200'000u);
  EXPECT_TRUE(engine.media_pending());
}

TEST_F(Pacing, NothingWaitsLongerThanTheBoundNorLeavesInOneBurst) {
  // A 2 MB keyframe of a 1 Mbit/s stream: at 2.5 times what the stream carried it would take
  // 400 ms; the rate rises just enough for it to be out within the bound.
  start(1'000'000);
  const auto bound = defaults.pacing_max_wait;
  const auto begin = now;
  write_now(true, 2'000'000, 0);
  auto slices = run_until(begin + 2 * bound);
  ASSERT_FALSE(slices.empty());
  EXPECT_FALSE(engine.media_pending());
  EXPECT_LE(slices.back().at - begin, bound + 1ms);
  EXPECT_GE(slices.back().at - begin, bound - 10ms);
  for (std::size_t i = 1; i < slices.size(); ++i) EXPECT_LE(slices[i].bytes, slice + packet_room);
}

TEST_F(Pacing, FollowsAStreamFasterThanItsTarget) {
  // 100 KB every 33 ms is 24 Mbit/s against a target of 1 Mbit/s. Once a second of it was
  // seen, it is paced at 2.5 times that: each frame is out in about 11 ms, long before the next.
  start(1'000'000);
  const auto begin = now;
  for (int i = 0; i < 60; ++i) {
    const auto due = begin + i * 33ms;
    run_until(due - 1ns);
    if (i > 30) {
      EXPECT_FALSE(engine.media_pending()) << "frame " << i - 1;
    }
    now = std::max(now, due);
    write_now(i == 0, 100'000, std::uint64_t(i) * 3000);
  }
}

TEST_F(Pacing, CountsWhatLeftNotWhatWaits) {
  // Statistics and sender reports every 20 ms while a 600 KB frame leaves over about 240 ms.
  start(8'000'000, 20ms);
  engine.writer(mid)->set_abs_capture_time(std::chrono::system_clock::time_point(1700000000s));
  write_now(true, 600'000, 0);
  const auto begin = now;
  run_until(begin + 110ms);
  ASSERT_TRUE(engine.media_pending());
  auto stats = events_of<rtc::PeerStats>();
  ASSERT_FALSE(stats.empty());
  const auto midway = stats.back();
  EXPECT_GT(midway.packets_sent, 0u);
  EXPECT_LE(midway.packets_sent, peer->media.size());
  EXPECT_EQ(midway.frames_sent, 0u);
  // The sender report's packet count is what had left too.
  ASSERT_FALSE(peer->rtcp.empty());
  const auto& sr = peer->rtcp.back();
  ASSERT_EQ(sr[1], 200);
  const std::uint32_t reported = std::uint32_t(sr[20]) << 24 | sr[21] << 16 | sr[22] << 8 | sr[23];
  EXPECT_GT(reported, 0u);
  EXPECT_LE(reported, peer->media.size());

  run_until(begin + 400ms);
  ASSERT_FALSE(engine.media_pending());
  stats = events_of<rtc::PeerStats>();
  EXPECT_EQ(stats.back().packets_sent, peer->media.size());
  EXPECT_EQ(stats.back().frames_sent, 1u);
}

}  // namespace

namespace {

// An engine kept in a static and destroyed at exit, after its data channel's association was
// made, must still find the process-wide SCTP stack in place (checked by the sanitizer build).
TEST(EngineLifetime, StaticEngineWithAnAssociationEndsCleanlyAtExit) {
  struct Held {
    rtc::Instant now{};
    rtc::Rtc engine = rtc::Rtc::create(rtc::RtcConfig{}, now).value();
    rtc_test::LoopbackPeer peer;
  };
  static Held held;
  ASSERT_TRUE(held.peer.connect(held.engine, held.now, true));
  ASSERT_TRUE(held.engine.is_connected());
}

}  // namespace
