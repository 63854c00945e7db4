/*
 * Checks the SDP text layer: write_offer output is matched line by line and read back by
 * parse_answer, answers from two different peers are parsed from fixture files, single candidate
 * lines are parsed and written back, and a table of malformed answers must each be refused.
 * transport() gathers ICE credentials, fingerprint, setup role and candidates for the bundle, and
 * the tests read these through it rather than per section. Parsed media sections expose payload
 * formats, extmap ids and data-channel limits through lookups such as format, fmtp_value and
 * extmap_id.
 */
#include "rtc/sdp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using rtc::sdp::CandidateType;
using rtc::sdp::Direction;
using rtc::sdp::Setup;

// Reads a fixture whole, in binary mode so CR LF line ends reach the parser unchanged; the
// directory comes from a compile-time source-root macro, and a missing file yields an empty
// string, which parse_answer refuses.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(MYVORNEL_SOURCE_DIR) + "/tests/rtc/fixtures/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One video section with an RTX SSRC and one data-channel section, plus a single host candidate
// whose address also supplies the port and connection address written into the offer.
rtc::sdp::Offer sample_offer() {
  rtc::sdp::Offer offer;
  offer.session_id = 77;
  offer.ice_ufrag = "uf12";
  offer.ice_pwd = "passwordpasswordpassword";
  offer.fingerprint = {"sha-256", {0x0a, 0xff, 0x10}};
  offer.candidates.push_back({"7", 1, "udp", 2130706431,
                              *platform::SocketAddress::parse("192.0.2.5:41000"),
                              CandidateType::host});
  rtc::sdp::OfferVideo video;
  video.stream_id = "myvornel";
  video.track_id = "screen";
  video.profile_level_id = 0x00001f;
  video.ssrc = 10;
  video.rtx_ssrc = 20;
  video.cname = "cn";
  offer.media.emplace_back(video);
  offer.media.emplace_back(rtc::sdp::OfferApplication{});
  return offer;
}

TEST(SdpOffer, HoldsEverythingThePeerNeeds) {
  const std::string text = rtc::sdp::write_offer(sample_offer());
  for (const char* line : {
           "v=0\r\n", "a=group:BUNDLE 0 1\r\n", "m=video 41000 UDP/TLS/RTP/SAVPF 108 109\r\n",
           "c=IN IP4 192.0.2.5\r\n", "a=mid:0\r\n", "a=sendonly\r\n",
           "a=msid:myvornel screen\r\n", "a=rtcp-mux\r\n", "a=rtcp-rsize\r\n",
           "a=rtpmap:108 H264/90000\r\n",
           "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=00001f\r\n",
           "a=rtcp-fb:108 nack\r\n", "a=rtcp-fb:108 nack pli\r\n", "a=rtcp-fb:108 ccm fir\r\n",
           "a=rtpmap:109 rtx/90000\r\n", "a=fmtp:109 apt=108\r\n",
           "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time\r\n",
           "a=ssrc-group:FID 10 20\r\n", "a=ssrc:10 cname:cn\r\n", "a=ssrc:20 cname:cn\r\n",
           "a=ssrc:10 msid:myvornel screen\r\n", "a=ice-ufrag:uf12\r\n",
           "a=ice-pwd:passwordpasswordpassword\r\n", "a=fingerprint:sha-256 0A:FF:10\r\n",
           "a=setup:actpass\r\n", "a=candidate:7 1 udp 2130706431 192.0.2.5 41000 typ host\r\n",
           "m=application 41000 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=mid:1\r\n",
           "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // No empty lines anywhere, and no ice-options attribute is written.
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_EQ(text.find("a=ice-options"), std::string::npos);

  // Our own parser reads it back (it has every part of an answer).
  const auto parsed = rtc::sdp::parse_answer(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->media.size(), 2u);
  // The fingerprint compares equal after the round trip, so algorithm name and byte order survive
  // writing and parsing.
  EXPECT_EQ(parsed->transport().fingerprint, sample_offer().fingerprint);
  EXPECT_EQ(parsed->media[0].direction, Direction::sendonly);
}

TEST(SdpAnswer, ReadsAnAiortcAnswer) {
  const auto answer = rtc::sdp::parse_answer(fixture("aiortc_answer.sdp"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->bundle, (std::vector<std::string>{"0", "1"}));
  const auto transport = answer->transport();
  EXPECT_EQ(transport.ice_ufrag, "42gd");
  EXPECT_EQ(transport.ice_pwd, "W63W28SMN5w5qrzfzhx11K");
  EXPECT_EQ(transport.fingerprint.algorithm, "sha-256");
  // 32 bytes is the length of a sha-256 digest.
  ASSERT_EQ(transport.fingerprint.bytes.size(), 32u);
  EXPECT_EQ(transport.fingerprint.bytes[0], 0x6e);
  EXPECT_EQ(transport.setup, Setup::active);
  ASSERT_EQ(transport.candidates.size(), 1u);  // the same candidate in both sections
  EXPECT_EQ(transport.candidates[0].address.to_string(), "127.0.0.1:37501");
  EXPECT_EQ(transport.candidates[0].priority, 2130706431u);

  const auto& video = answer->media.at(0);
  EXPECT_EQ(video.kind, "video");
  EXPECT_EQ(video.mid, "0");
  EXPECT_EQ(video.direction, Direction::recvonly);
  // This section is accepted, unlike the port-0 audio section in the malformed-answers test.
  EXPECT_FALSE(video.rejected());
  ASSERT_EQ(video.formats.size(), 2u);
  EXPECT_TRUE(video.formats[0].is_codec("h264"));
  EXPECT_EQ(video.formats[0].clock_rate, 90000u);
  EXPECT_EQ(video.formats[0].fmtp_value("packetization-mode"), "1");
  EXPECT_EQ(video.formats[0].fmtp_value("profile-level-id"), "42e01f");
  EXPECT_EQ(video.formats[0].rtcp_fb, (std::vector<std::string>{"nack", "nack pli"}));
  EXPECT_EQ(video.formats[1].rtx_apt, 108);
  // extmap_id yields an empty result when the section does not list that URI.
  EXPECT_FALSE(video.extmap_id("http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"));

  // find_mid returns a pointer, null when no section has that mid.
  const auto* application = answer->find_mid("1");
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->kind, "application");
  EXPECT_EQ(application->sctp_port, 5000);
  EXPECT_EQ(application->max_message_size, 65536u);
}

TEST(SdpAnswer, ReadsABrowserStyleAnswer) {
  const auto answer = rtc::sdp::parse_answer(fixture("browser_answer.sdp"));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto transport = answer->transport();
  EXPECT_EQ(transport.ice_ufrag, "yH8q");
  // TCP and mDNS-named candidates are left out; IPv6 and server-reflexive ones stay.
  ASSERT_EQ(transport.candidates.size(), 3u);
  EXPECT_EQ(transport.candidates[1].type, CandidateType::srflx);
  EXPECT_EQ(transport.candidates[1].address.to_string(), "198.51.100.7:53621");
  EXPECT_EQ(transport.candidates[2].address.to_string(), "[2001:db8::5]:49890");

  const auto& video = answer->media.at(0);
  EXPECT_EQ(video.port, 9);
  EXPECT_TRUE(video.rtcp_mux);
  EXPECT_TRUE(video.rtcp_rsize);
  // All 15 payload formats of the section are kept, not only the ones the sender can use.
  ASSERT_EQ(video.formats.size(), 15u);
  const rtc::sdp::PayloadFormat* chosen = nullptr;
  // Stops at the first H264 format with packetization-mode 1; format 125 below has mode 0 and is
  // not the one chosen.
  for (const auto& format : video.formats)
    if (format.is_codec("H264") && format.fmtp_value("packetization-mode") == "1") {
      chosen = &format;
      break;
    }
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->payload_type, 108);
  EXPECT_EQ(chosen->rtcp_fb.size(), 5u);
  EXPECT_EQ(video.format(125)->fmtp_value("packetization-mode"), "0");
  // rtx_apt links RTX format 107 to the format it repairs, 125.
  EXPECT_EQ(video.format(107)->rtx_apt, 125);
  EXPECT_EQ(video.format(116)->codec, "ulpfec");
  // Here abs-capture-time was accepted with id 5, the same id the offer writes.
  EXPECT_EQ(video.extmap_id("http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"), 5);
  EXPECT_EQ(answer->media.at(1).max_message_size, 262144u);
}

// parse_candidate has two layers: the outer result fails on malformed text, and the inner optional
// is empty for well-formed candidates the transport cannot use, such as TCP ones or mDNS names
// ending in .local.
TEST(SdpAnswer, CandidateForms) {
  struct Case {
    const char* text;
    bool ok;
    bool usable;
  };
  // A line may carry an a= prefix, a candidate: prefix or neither; refused forms are a missing typ
  // keyword, port 70000 above 65535, an unknown type, a non-numeric priority and an extension key
  // with no value.
  const Case cases[] = {
      {"a=candidate:1 1 UDP 2130706431 10.0.0.1 5000 typ host", true, true},
      {"candidate:1 1 udp 2130706431 10.0.0.1 5000 typ relay raddr 1.2.3.4 rport 9", true, true},
      {"1 1 udp 2130706431 10.0.0.1 5000 typ prflx", true, true},
      {"candidate:1 1 tcp 1518280447 10.0.0.1 9 typ host tcptype active", true, false},
      {"candidate:1 1 udp 2130706431 abc.local 5000 typ host", true, false},
      {"candidate:1 1 udp 2130706431 10.0.0.1 5000 host", false, false},
      {"candidate:1 1 udp 2130706431 10.0.0.1 70000 typ host", false, false},
      {"candidate:1 1 udp 2130706431 10.0.0.1 5000 typ bogus", false, false},
      {"candidate:1 1 udp x 10.0.0.1 5000 typ host", false, false},
      {"candidate:1 1 udp 1 10.0.0.1 5000 typ host generation", false, false},
  };
  for (const auto& c : cases) {
    const auto parsed = rtc::sdp::parse_candidate(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->has_value(), c.usable) << c.text;
    }
  }
  const auto relay = rtc::sdp::parse_candidate(cases[1].text);
  EXPECT_EQ((*relay)->type, CandidateType::relay);
  // candidate_to_string writes the candidate: prefix without a=, and the protocol UDP from the
  // input comes back as udp.
  EXPECT_EQ(rtc::sdp::candidate_to_string(**rtc::sdp::parse_candidate(cases[0].text)),
            "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host");
}

TEST(SdpAnswer, RefusesMalformedAnswers) {
  // A minimal session head; most bad cases add or break one piece on top of it.
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string transport =
      "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AB:CD\r\na=setup:active\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 108\r\n";
  // In order: empty text; no v= line; no media section; non-numeric port; m= line without a
  // format; payload type 200 beyond the 7-bit range; rtpmap without encoding, without clock rate,
  // or with a non-numeric one; apt 300; extmap id 0; extmap without URI; truncated candidate;
  // fingerprint with an odd digit or trailing colon; unknown setup role; missing ice-ufrag;
  // missing fingerprint; non-numeric sctp-port; negative max-message-size; a line not of
  // type=value form; and an empty mid.
  const std::vector<std::string> bad = {
      "",
      "o=- 1 1 IN IP4 0.0.0.0\r\n" + video + transport,
      head,
      head + "m=video x UDP/TLS/RTP/SAVPF 108\r\n" + transport,
      head + "m=video 9\r\n" + transport,
      head + "m=video 9 UDP/TLS/RTP/SAVPF 200\r\n" + transport,
      head + video + transport + "a=rtpmap:108\r\n",
      head + video + transport + "a=rtpmap:108 H264\r\n",
      head + video + transport + "a=rtpmap:108 H264/fast\r\n",
      head + video + transport + "a=fmtp:108 apt=300\r\n",
      head + video + transport + "a=extmap:0 urn:x\r\n",
      head + video + transport + "a=extmap:5\r\n",
      head + video + transport + "a=candidate:1 1 udp 1 1.2.3.4\r\n",
      head + video + "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AB:C\r\n",
      head + video + "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AB:CD:\r\n",
      head + video + transport + "a=setup:sideways\r\n",
      head + video + "a=ice-pwd:p\r\na=fingerprint:sha-256 AB:CD\r\n",
      head + video + "a=ice-ufrag:u\r\na=ice-pwd:p\r\n",
      head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + transport +
          "a=sctp-port:x\r\n",
      head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + transport +
          "a=max-message-size:-1\r\n",
      head + video + transport + "garbage\r\n",
      head + video + transport + "a=mid:\r\n",
  };
  for (const auto& text : bad) EXPECT_FALSE(rtc::sdp::parse_answer(text)) << text;

  // Session-level transport, LF line ends, and a rejected section without credentials.
  const std::string good = "v=0\nt=0 0\na=ice-ufrag:su\na=ice-pwd:sp\n"
                           "a=fingerprint:SHA-256 ab:cd\nm=video 9 UDP/TLS/RTP/SAVPF 108\n"
                           "a=mid:v\na=rtpmap:108 H264/90000\n"
                           "m=audio 0 UDP/TLS/RTP/SAVPF 111\n";
  // Session-level ICE and fingerprint attributes apply to the video section, which has none of its
  // own; the audio section's port 0 marks it rejected, so it needs no credentials.
  const auto answer = rtc::sdp::parse_answer(good);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->transport().ice_ufrag, "su");
  // SHA-256 and ab:cd are normalised: the algorithm to lower case and the digit pairs to bytes
  // 0xab 0xcd.
  EXPECT_EQ(answer->transport().fingerprint, (rtc::sdp::Fingerprint{"sha-256", {0xab, 0xcd}}));
  EXPECT_TRUE(answer->media[1].rejected());
  // The codec name keeps the case written in rtpmap.
  EXPECT_EQ(answer->media[0].formats[0].codec, "H264");
}

}  // namespace
