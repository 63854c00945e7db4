/*
 * LoopbackPeer's pieces meet in connect. It takes an offer from the engine and answers with
 * answer(). If the peer is the DTLS client, it queues the ClientHello. It then calls pump in 1 ms
 * steps of simulated time until the engine connects. pump drains the engine's outputs into take,
 * which routes each by its first byte to the STUN responder, the OpenSSL DTLS state or the SRTP
 * session. Replies collect in to_engine and reach the engine one at a time, only when it reports a
 * timeout. make_srtp runs when the handshake completes, after which media and rtcp fill and
 * send_rtcp works.
 */
#pragma once

// An in-process answerer for engine tests, benchmarks and fuzz targets: answers the engine's
// ICE checks and runs a plain OpenSSL DTLS client over memory, then holds the peer's side of
// SRTP so that the engine's media can be read and RTCP sent back. Time is simulated.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rtc/dtls.hpp"
#include "rtc/rtc.hpp"
#include "rtc/srtp_session.hpp"
#include "rtc/stun.hpp"

namespace rtc_test {

class LoopbackPeer {
 public:
  // Both values appear in the answer's ice-ufrag and ice-pwd lines, and password also signs every
  // binding success the peer sends.
  static constexpr const char* ufrag = "peer";
  static constexpr const char* password = "peer-password-0123456789";

  // `passive`: the peer answers a=setup:passive and serves DTLS, so the engine is the client.
  explicit LoopbackPeer(bool gcm = false, bool passive = false)
      : passive(passive),
        address(*platform::SocketAddress::parse("127.0.0.1:2000")),
        engine_address(*platform::SocketAddress::parse("127.0.0.1:1000")) {
    certificate = rtc::dtls::Certificate::generate().value();
    // Passive means serving DTLS with a server method in accept state; otherwise the peer is a
    // client in connect state.
    ctx = SSL_CTX_new(passive ? DTLS_server_method() : DTLS_client_method());
    SSL_CTX_use_certificate(ctx, certificate->handles_for_test().cert);
    SSL_CTX_use_PrivateKey(ctx, certificate->handles_for_test().key);
    SSL_CTX_set_tlsext_use_srtp(ctx, gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80");
    // The peer must send a certificate, and the callback returns 1 so OpenSSL accepts whatever
    // certificate it receives.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    ssl = SSL_new(ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    // An empty input BIO then reads as "retry", so the handshake waits for further datagrams
    // instead of ending.
    BIO_set_mem_eof_return(in, -1);
    // From here ssl owns both BIOs, so the destructor frees only ssl and ctx.
    SSL_set_bio(ssl, in, out);
    if (passive)
      SSL_set_accept_state(ssl);
    else
      SSL_set_connect_state(ssl);
  }
  ~LoopbackPeer() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // Copying would free the same SSL objects twice.
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // An answer as a browser would give it: H.264 108 with RTX 109, NACK and PLI,
  // absolute-capture-time under id 5, and an application section when asked.
  std::string answer(bool with_channel = true, bool with_abs_capture_time = true) const {
    auto fingerprint = certificate->fingerprint();
    // With wrong_fingerprint set, the answer advertises a fingerprint whose first byte differs
    // from the certificate the peer presents.
    if (wrong_fingerprint) fingerprint.bytes[0] ^= 0xff;
    std::string fp = "a=fingerprint:sha-256 " + rtc::dtls::to_hex(fingerprint) + "\r\n";
    std::string transport =
        "a=candidate:1 1 udp 2130706431 127.0.0.1 2000 typ host\r\n"
        "a=ice-ufrag:" +
        std::string(ufrag) + "\r\na=ice-pwd:" + password + "\r\n" + fp +
        (passive ? "a=setup:passive\r\n" : "a=setup:active\r\n");
    std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    // BUNDLE puts both sections on one transport, so each section repeats the same candidate,
    // credentials and fingerprint.
    text += with_channel ? "a=group:BUNDLE 0 1\r\n" : "a=group:BUNDLE 0\r\n";
    text +=
        "m=video 2000 UDP/TLS/RTP/SAVPF 108 109\r\nc=IN IP4 127.0.0.1\r\na=recvonly\r\n"
        "a=mid:0\r\na=rtcp-mux\r\na=rtpmap:108 H264/90000\r\na=rtcp-fb:108 nack\r\n"
        "a=rtcp-fb:108 nack pli\r\na=rtcp-fb:108 ccm fir\r\n"
        "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n";
    if (with_abs_capture_time)
      text += "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time\r\n";
    text += transport;
    if (with_channel)
      text +=
          "m=application 2000 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 127.0.0.1\r\n"
          "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:65536\r\n" +
          transport;
    return text;
  }

  // One output of the engine that went to the wire.
  void take(const rtc::Transmit& t) {
    if (t.contents.empty()) return;
    std::uint8_t first = t.contents[0];
    // Routes by first byte: 0–3 is STUN, 20–63 DTLS, and 128–191 RTP or RTCP, the usual
    // demultiplexing of a bundled transport. Anything else is dropped.
    if (first < 4) {
      auto m = rtc::stun::parse(t.contents);
      // Only requests are counted and answered.
      if (!m || m->cls != rtc::stun::Class::request) return;
      ++checks_answered;
      // With answer_checks off, the request is counted but gets no reply, so the engine's checks
      // go unanswered.
      if (!answer_checks) return;
      to_engine.push_back(
          rtc::stun::Builder(rtc::stun::Method::binding, rtc::stun::Class::success, m->transaction)
              .add_xor_address(t.source)
              .finish(password));
    } else if (first >= 20 && first < 64) {
      BIO_write(in, t.contents.data(), int(t.contents.size()));
      step_dtls();
    } else if (first >= 128 && first < 192 && srtp) {
      auto packet = t.contents;
      // A second byte of 192–223 is an RTCP packet type, which separates RTCP from RTP on the
      // shared port.
      bool is_rtcp = packet.size() > 1 && packet[1] >= 192 && packet[1] <= 223;
      if (is_rtcp) {
        // Packets that fail to unprotect are dropped without trace.
        if (srtp->unprotect_rtcp(packet)) rtcp.push_back(std::move(packet));
      } else if (srtp->unprotect_rtp(packet)) {
        media.push_back(std::move(packet));
      }
    }
  }

  void step_dtls() {
    // During the handshake each call advances it once, and the call that finishes it also derives
    // the SRTP keys.
    if (!SSL_is_init_finished(ssl)) {
      SSL_do_handshake(ssl);
      if (SSL_is_init_finished(ssl)) make_srtp();
    } else {
      char buffer[4096];
      while (SSL_read(ssl, buffer, sizeof buffer) > 0) ++application_records;
    }
    std::vector<std::uint8_t> bytes(65536);
    // Everything written since the last call, up to 64 KiB, goes to the engine as one datagram.
    int n = BIO_read(out, bytes.data(), int(bytes.size()));
    if (n > 0) {
      bytes.resize(std::size_t(n));
      to_engine.push_back(std::move(bytes));
    }
  }

  // Protects an RTCP packet as the peer and hands it to the engine.
  Result<void> send_rtcp(rtc::Rtc& engine, std::vector<std::uint8_t> packet, rtc::Instant now) {
    // Needs srtp, so it can only be called after the handshake; the protected packet then arrives
    // from the peer's address at the engine's.
    if (auto ok = srtp->protect_rtcp(packet); !ok) return ok;
    return engine.handle_receive(now, rtc::Protocol::udp, address, engine_address, packet);
  }

  // Runs outputs both ways until the engine's next timeout lies ahead; collects events.
  Result<void> pump(rtc::Rtc& engine, rtc::Instant now) {
    // 10000 rounds bound a run in which the engine never reports a future timeout.
    for (int round = 0; round < 10000; ++round) {
      auto output = engine.poll_output();
      if (!output) return std::unexpected(output.error());
      // An Instant means the engine has nothing more to send for now. Only then is one queued
      // datagram handed over, so replies reach it after it has drained its outputs.
      if (auto* at = std::get_if<rtc::Instant>(&*output)) {
        if (to_engine.empty()) {
          // Returns once the queue is empty and the deadline lies ahead of now.
          if (*at > now) return {};
          if (auto ok = engine.handle_timeout(now); !ok) return ok;
          continue;
        }
        auto datagram = std::move(to_engine.front());
        to_engine.pop_front();
        if (auto ok =
                engine.handle_receive(now, rtc::Protocol::udp, address, engine_address, datagram);
            !ok)
          return ok;
      } else if (auto* t = std::get_if<rtc::Transmit>(&*output)) {
        take(*t);
        // take keeps no reference to the contents, so the buffer can go back to the engine for
        // reuse.
        engine.recycle(std::move(t->contents));
      } else {
        events.push_back(std::get<rtc::Event>(*output));
      }
    }
    return {};
  }

  // Offer, answer and handshake: the engine ends connected with a video writer at mid "0".
  Result<rtc::Mid> connect(rtc::Rtc& engine, rtc::Instant& now, bool with_channel = true,
                           bool with_abs_capture_time = true) {
    auto candidate = engine.host_candidate(engine_address, rtc::Protocol::udp);
    if (!candidate) return std::unexpected(candidate.error());
    engine.add_local_candidate(*candidate);
    auto change = engine.sdp_api();
    // The engine's video section is send-only, matching the answer's recvonly.
    auto mid = change.add_media(rtc::MediaKind::video, rtc::Direction::send_only, "s", "t");
    if (with_channel) change.add_channel("myvornel-control");
    auto applied = change.apply();
    if (!applied) return fail("no offer");
    // The offer text is kept for tests to inspect.
    offer = applied->first.to_sdp_string();
    auto parsed = rtc::SdpAnswer::from_sdp_string(answer(with_channel, with_abs_capture_time));
    if (!parsed) return std::unexpected(parsed.error());
    if (auto ok = engine.accept_answer(std::move(applied->second), std::move(*parsed)); !ok)
      return std::unexpected(ok.error());
    // The hook runs after the answer is accepted and before any DTLS datagram from the peer is
    // queued.
    if (on_answered) on_answered(engine);
    // As DTLS client the peer must speak first, and its ClientHello waits in to_engine until pump
    // delivers it.
    if (!passive) step_dtls();  // ClientHello
    // One pump per simulated millisecond for up to 2 s; connect_ms is left holding the number of
    // steps taken.
    for (connect_ms = 0; connect_ms < 2000 && !engine.is_connected(); ++connect_ms) {
      if (auto ok = pump(engine, now); !ok) return std::unexpected(ok.error());
      now += std::chrono::milliseconds(1);
    }
    if (!engine.is_connected()) return fail("engine did not connect");
    return mid;
  }

  bool passive = false;
  platform::SocketAddress address;
  platform::SocketAddress engine_address;
  std::shared_ptr<const rtc::dtls::Certificate> certificate;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out = nullptr;
  // Runs once the engine has the answer, before the peer's first DTLS flight reaches it.
  std::function<void(rtc::Rtc&)> on_answered;
  bool answer_checks = true;
  bool wrong_fingerprint = false;
  int checks_answered = 0;
  int connect_ms = 0;  // simulated time that connect took
  int application_records = 0;
  std::string offer;
  // Empty until the handshake completes.
  std::optional<rtc::SrtpSession> srtp;
  // Datagrams from the peer wait here, oldest first, until pump passes them to the engine.
  std::deque<std::vector<std::uint8_t>> to_engine;
  std::vector<std::vector<std::uint8_t>> media;
  std::vector<std::vector<std::uint8_t>> rtcp;
  std::vector<rtc::Event> events;

 private:
  void make_srtp() {
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
    // Any profile other than AEAD_AES_128_GCM, or none at all, is treated as AES128_CM_SHA1_80.
    bool gcm = profile && profile->id == SRTP_AEAD_AES_128_GCM;
    std::size_t salt = gcm ? 12 : 14;
    // The exported material is client key, server key, client salt, server salt. With AES-CM that
    // is 16 + 16 + 14 + 14 = 60 bytes, with salts at 32..46 and 46..60. With GCM it is 56 bytes,
    // with salts at 32..44 and 44..56.
    std::vector<std::uint8_t> m(2 * (16 + salt));
    SSL_export_keying_material(ssl, m.data(), m.size(), "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0);
    rtc::dtls::SrtpKeys keys;
    keys.profile =
        gcm ? rtc::dtls::SrtpProfile::aead_aes_128_gcm : rtc::dtls::SrtpProfile::aes128_cm_sha1_80;
    std::vector<std::uint8_t> client(m.begin(), m.begin() + 16),
        server(m.begin() + 16, m.begin() + 32);
    client.insert(client.end(), m.begin() + 32, m.begin() + 32 + long(salt));
    server.insert(server.end(), m.begin() + 32 + long(salt), m.end());
    // The peer's local keys are the server half when it serves DTLS and the client half otherwise;
    // its remote keys are the other half.
    keys.local = passive ? server : client;
    keys.remote = passive ? client : server;
    // value() throws if creating the session fails.
    srtp = rtc::SrtpSession::create(keys).value();
  }
};

}  // namespace rtc_test
