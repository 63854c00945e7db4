// The engine's whole receive path: arbitrary datagrams into an engine that has accepted an
// answer and is connected to an in-process peer. The input is cut into datagrams at two-byte
// length prefixes. So that the fuzzer gets past authentication, a datagram whose first byte
// is 0xff becomes a STUN message signed with the right password, and one whose first byte is
// 0xfe is protected as SRTCP by the peer; every other datagram goes in as it is.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "rtc/rtc.hpp"
#include "rtc/stun.hpp"
#include "tests/rtc/loopback_peer.hpp"

namespace {

struct Setup {
  rtc::Instant now{};
  rtc::Rtc engine = rtc::Rtc::create(rtc::RtcConfig{}, now).value();
  rtc_test::LoopbackPeer peer;
  rtc::Mid mid;
  std::string ufrag, password;
  std::uint64_t frames = 0;

  Setup() {
    mid = peer.connect(engine, now, false).value();
    auto field = [&](const std::string& name) {
      auto at = peer.offer.find(name);
      auto end = peer.offer.find('\r', at);
      return peer.offer.substr(at + name.size(), end - at - name.size());
    };
    ufrag = field("a=ice-ufrag:");
    password = field("a=ice-pwd:");
    for (int i = 0; i < 4; ++i) write_frame();
  }

  // Keeps packets in the retransmission history for NACKs to find.
  void write_frame() {
    std::vector<std::uint8_t> au{0, 0, 0, 1, 0x65};
    au.resize(3000, 0x5a);
    (void)engine.writer(mid)->write(108, now, {frames++ * 3000, 90000}, au);
    (void)peer.pump(engine, now);
    peer.media.clear();
    peer.rtcp.clear();
    peer.events.clear();
  }

  std::vector<std::uint8_t> signed_stun(const std::vector<std::uint8_t>& seed) {
    auto byte = [&](std::size_t i) { return i < seed.size() ? seed[i] : std::uint8_t(0); };
    rtc::stun::TransactionId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = byte(i + 1);
    bool response = byte(13) & 1;
    rtc::stun::Builder b(rtc::stun::Method::binding,
                         response ? rtc::stun::Class::success : rtc::stun::Class::request, id);
    b.add_string(rtc::stun::attr::username, ufrag + ":" + rtc_test::LoopbackPeer::ufrag);
    if (byte(14) & 1) b.add(rtc::stun::attr::use_candidate, {});
    if (byte(14) & 2)
      b.add_u64(rtc::stun::attr::ice_controlling, std::uint64_t(byte(15)) << 56 | byte(16));
    b.add_xor_address(peer.address);
    return b.finish(response ? std::string_view(rtc_test::LoopbackPeer::password)
                             : std::string_view(password));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t length = std::size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    length = std::min(length, size - at);
    std::vector<std::uint8_t> datagram(data + at, data + at + length);
    at += length;
    setup.now += std::chrono::milliseconds(3);
    if (!datagram.empty() && datagram[0] == 0xff) {
      datagram = setup.signed_stun(datagram);
    } else if (!datagram.empty() && datagram[0] == 0xfe && datagram.size() >= 9) {
      datagram.erase(datagram.begin());
      datagram[0] = std::uint8_t(0x80 | (datagram[0] & 0x3f));
      (void)setup.peer.send_rtcp(setup.engine, datagram, setup.now);
      (void)setup.peer.pump(setup.engine, setup.now);
      continue;
    }
    (void)setup.engine.handle_receive(setup.now, rtc::Protocol::udp, setup.peer.address,
                                      setup.peer.engine_address, datagram);
    (void)setup.peer.pump(setup.engine, setup.now);
  }
  if (++setup.frames % 16 == 0) setup.write_frame();
  setup.peer.media.clear();
  setup.peer.rtcp.clear();
  setup.peer.events.clear();
  return 0;
}
