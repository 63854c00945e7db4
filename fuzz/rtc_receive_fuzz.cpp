// The engine's whole receive path: arbitrary datagrams into an engine that has accepted an
// answer. The input is cut into datagrams at each two-byte length prefix; a datagram whose
// first byte is 0xff is made into a STUN request signed with the engine's password (taken
// from its offer), so that checks get past integrity and reach the ICE logic.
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
  std::string ufrag, password;

  Setup() {
    peer.answer_checks = false;  // stays in checking: the fuzzer plays the peer
    (void)peer.connect(engine, now);
    auto field = [&](const std::string& name) {
      auto at = peer.offer.find(name);
      auto end = peer.offer.find('\r', at);
      return peer.offer.substr(at + name.size(), end - at - name.size());
    };
    ufrag = field("a=ice-ufrag:");
    password = field("a=ice-pwd:");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  auto source = setup.peer.address;
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t length = std::size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    length = std::min(length, size - at);
    std::vector<std::uint8_t> datagram(data + at, data + at + length);
    at += length;
    if (!datagram.empty() && datagram[0] == 0xff) {
      rtc::stun::TransactionId id{};
      for (std::size_t i = 0; i < id.size() && i + 1 < datagram.size(); ++i) id[i] = datagram[i + 1];
      rtc::stun::Builder b(rtc::stun::Method::binding,
                           datagram.size() > 13 && (datagram[13] & 1) ? rtc::stun::Class::success
                                                                      : rtc::stun::Class::request,
                           id);
      b.add_string(rtc::stun::attr::username, setup.ufrag + ":peer");
      if (datagram.size() > 14 && (datagram[14] & 1)) b.add(rtc::stun::attr::use_candidate, {});
      if (datagram.size() > 22)
        b.add_u64(rtc::stun::attr::ice_controlling,
                  std::uint64_t(datagram[15]) << 56 | std::uint64_t(datagram[22]));
      b.add_xor_address(source);
      datagram = b.finish(datagram.size() > 13 && (datagram[13] & 1)
                              ? std::string_view(rtc_test::LoopbackPeer::password)
                              : std::string_view(setup.password));
    }
    setup.now += std::chrono::milliseconds(3);
    (void)setup.engine.handle_receive(setup.now, rtc::Protocol::udp, source,
                                      setup.peer.engine_address, datagram);
    for (int i = 0; i < 1000; ++i) {
      auto output = setup.engine.poll_output();
      if (!output || std::holds_alternative<rtc::Instant>(*output)) break;
    }
  }
  (void)setup.engine.handle_timeout(setup.now);
  return 0;
}
