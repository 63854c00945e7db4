/*
 * Exercises the engine's DTLS transport in three settings: against a plain OpenSSL client over
 * memory BIOs, against a second engine transport, and alone on a simulated clock; it also checks
 * an SRTP round trip. Datagrams move only when pump or a test loop copies them. The client's
 * output BIO is fed to the server's handle_datagram, and the server's poll_datagram output is
 * written into the client's input BIO. Keys the engine exports are compared with
 * SSL_export_keying_material on the OpenSSL side, split into client key, server key, client salt
 * and server salt.
 */
#include "rtc/dtls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "rtc/srtp_session.hpp"

namespace {

using namespace std::chrono_literals;

// A plain OpenSSL DTLS client over memory BIOs: the peer the engine's server talks to.
class OpenSslClient {
 public:
  // The profile string goes straight to SSL_CTX_set_tlsext_use_srtp, so each test picks which SRTP
  // profile the client offers. The certificate comes from the engine's own generator, so its
  // fingerprint can be given to the server under test.
  explicit OpenSslClient(const char* profiles = "SRTP_AES128_CM_SHA1_80") {
    auto certificate = rtc::dtls::Certificate::generate();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void and
    // a constructor cannot use them.
    EXPECT_TRUE(certificate);
    own = *certificate;
    ctx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_use_certificate(ctx, own->handles_for_test().cert);
    SSL_CTX_use_PrivateKey(ctx, own->handles_for_test().key);
    SSL_CTX_set_tlsext_use_srtp(ctx, profiles);
    // The callback returns 1 for every certificate, so OpenSSL's chain checks never refuse the
    // self-signed peer and only the engine's fingerprint check decides.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    ssl = SSL_new(ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    // With -1, an empty input BIO reads as "retry" rather than end of file, so the handshake waits
    // for the next datagram instead of failing.
    BIO_set_mem_eof_return(in, -1);
    // SSL_set_bio hands both BIOs to ssl, which is why the destructor frees only ssl and ctx.
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
  }
  ~OpenSslClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  void step() { SSL_do_handshake(ssl); }
  // Reads all bytes the client has written since the last call as one datagram, up to 64 KiB, and
  // gives nullopt when nothing is pending.
  std::optional<std::vector<std::uint8_t>> take() {
    std::vector<std::uint8_t> bytes(65536);
    int n = BIO_read(out, bytes.data(), int(bytes.size()));
    if (n <= 0) return std::nullopt;
    bytes.resize(std::size_t(n));
    return bytes;
  }
  void give(const std::vector<std::uint8_t>& datagram) {
    BIO_write(in, datagram.data(), int(datagram.size()));
  }

  std::shared_ptr<const rtc::dtls::Certificate> own;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out = nullptr;
};

// Shuttles datagrams both ways until neither side has anything to say.
void pump(rtc::dtls::Transport& server, OpenSslClient& client, rtc::dtls::Instant now,
          std::optional<Error>& failure) {
  // Twenty rounds bound the exchange, and the loop leaves early after the first round in which
  // neither direction carried a datagram.
  for (int round = 0; round < 20; ++round) {
    // Stepping first lets the client send its first flight and react to whatever the previous
    // round delivered.
    client.step();
    bool moved = false;
    while (auto d = client.take()) {
      moved = true;
      // The exchange goes on after a failure; only the last error is kept for the caller to check.
      if (auto ok = server.handle_datagram(now, *d); !ok) failure = ok.error();
    }
    while (auto d = server.poll_datagram()) {
      moved = true;
      client.give(*d);
    }
    if (!moved) return;
  }
}

rtc::dtls::Fingerprint client_fingerprint(const OpenSslClient& client) {
  return client.own->fingerprint();
}

TEST(Dtls, ServerHandshakeExportsMatchingSrtpKeys) {
  for (const char* profile : {"SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM"}) {
    OpenSslClient client(profile);
    auto certificate = rtc::dtls::Certificate::generate();
    ASSERT_TRUE(certificate);
    // The server is told the client's fingerprint, so the certificate it sees in the handshake
    // matches.
    rtc::dtls::Transport server(*certificate, rtc::dtls::Role::server, client_fingerprint(client));
    rtc::dtls::Instant now{};
    ASSERT_TRUE(server.start(now));
    std::optional<Error> failure;
    pump(server, client, now, failure);
    ASSERT_FALSE(failure) << failure->message;
    ASSERT_TRUE(server.connected());
    ASSERT_EQ(SSL_is_init_finished(client.ssl), 1);

    // The client's view of the key material: client key, server key, client salt, server salt.
    const auto& keys = *server.srtp_keys();
    // The key is 16 bytes in both profiles, while the salt is 12 bytes for AEAD_AES_128_GCM and 14
    // for AES128_CM_SHA1_80, so the material is 56 or 60 bytes.
    std::size_t salt = std::string_view(profile) == "SRTP_AEAD_AES_128_GCM" ? 12 : 14;
    EXPECT_EQ(keys.profile, salt == 12 ? rtc::dtls::SrtpProfile::aead_aes_128_gcm
                                       : rtc::dtls::SrtpProfile::aes128_cm_sha1_80);
    std::vector<std::uint8_t> material(2 * (16 + salt));
    ASSERT_EQ(SSL_export_keying_material(client.ssl, material.data(), material.size(),
                                         "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0),
              1);
    // The client's write key is bytes 0..16 and its salt starts at 32: bytes 32..46 with salt 14,
    // bytes 32..44 with salt 12. The server's remote keys must equal what the client writes with.
    std::vector<std::uint8_t> client_write(material.begin(), material.begin() + 16);
    client_write.insert(client_write.end(), material.begin() + 32,
                        material.begin() + 32 + long(salt));
    EXPECT_EQ(keys.remote, client_write);
    EXPECT_EQ(keys.local.size(), 16 + salt);
    EXPECT_NE(keys.local, keys.remote);

    // Application data both ways.
    ASSERT_TRUE(server.send(std::vector<std::uint8_t>{1, 2, 3}));
    // The three-byte record fits in the single datagram the server produced.
    client.give(*server.poll_datagram());
    std::uint8_t buffer[16];
    ASSERT_EQ(SSL_read(client.ssl, buffer, sizeof buffer), 3);
    EXPECT_EQ(buffer[2], 3);
    ASSERT_EQ(SSL_write(client.ssl, "hello", 5), 5);
    // The client's "hello" record is taken as one datagram and must come out as application data
    // on the server.
    ASSERT_TRUE(server.handle_datagram(now, *client.take()));
    auto data = server.poll_application_data();
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "hello");
  }
}

TEST(Dtls, PeerWithAnotherFingerprintIsRefused) {
  OpenSslClient client;
  auto certificate = rtc::dtls::Certificate::generate();
  ASSERT_TRUE(certificate);
  auto wrong = client_fingerprint(client);
  // Flipping one byte of the expected fingerprint means the real client certificate no longer
  // matches.
  wrong.bytes[0] ^= 0xff;
  rtc::dtls::Transport server(*certificate, rtc::dtls::Role::server, wrong);
  ASSERT_TRUE(server.start({}));
  std::optional<Error> failure;
  pump(server, client, {}, failure);
  // The refusal surfaces as an error from handle_datagram, which pump keeps in failure.
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->message.find("does not match"), std::string::npos) << failure->message;
  EXPECT_FALSE(server.connected());
  EXPECT_TRUE(server.failed());
  EXPECT_FALSE(server.srtp_keys());
  EXPECT_NE(SSL_is_init_finished(client.ssl), 1);
}

TEST(Dtls, ClientRetransmitsItsFlightOnTheGivenClock) {
  auto certificate = rtc::dtls::Certificate::generate();
  ASSERT_TRUE(certificate);
  // No peer ever answers, so the expected fingerprint is never compared; the transport's own
  // fingerprint only fills the argument.
  rtc::dtls::Transport client(*certificate, rtc::dtls::Role::client, (*certificate)->fingerprint());
  rtc::dtls::Instant start{};
  ASSERT_TRUE(client.start(start));
  auto hello = client.poll_datagram();
  ASSERT_TRUE(hello);
  EXPECT_FALSE(client.poll_datagram());
  // The first resend is due 500 ms after start, so a timeout at 499 ms must send nothing.
  ASSERT_EQ(client.next_timeout(), start + 500ms);
  ASSERT_TRUE(client.handle_timeout(start + 499ms));
  EXPECT_FALSE(client.poll_datagram());
  ASSERT_TRUE(client.handle_timeout(start + 500ms));
  EXPECT_EQ(client.poll_datagram(), hello);
  // After the resend the interval doubles, putting the next deadline at 500 ms + 1000 ms = 1500 ms
  // from start.
  EXPECT_EQ(client.next_timeout(), start + 1500ms);
  // Gives up after its retransmissions.
  Result<void> last;
  // Ticks every 100 ms from 1500 ms until handle_timeout reports an error or 60 s pass; the error
  // must come before then.
  for (auto t = start + 1500ms; t < start + 60s && last; t += 100ms)
    last = client.handle_timeout(t);
  EXPECT_FALSE(last);
  EXPECT_TRUE(client.failed());
}

TEST(Srtp, RoundTripBothProfiles) {
  for (auto profile :
       {rtc::dtls::SrtpProfile::aes128_cm_sha1_80, rtc::dtls::SrtpProfile::aead_aes_128_gcm}) {
    // Master key of 16 bytes plus salt: 16 + 12 = 28 for GCM, 16 + 14 = 30 for AES-CM.
    std::size_t length = profile == rtc::dtls::SrtpProfile::aead_aes_128_gcm ? 28 : 30;
    std::vector<std::uint8_t> a(length, 0x11), b(length, 0x22);
    auto sender = rtc::SrtpSession::create({profile, a, b});
    // The receiver gets the two keys in swapped order, so the sender's outgoing key is the
    // receiver's incoming one.
    auto receiver = rtc::SrtpSession::create({profile, b, a});
    ASSERT_TRUE(sender && receiver);
    // An RTP packet with version 2, payload type 108, sequence 1, timestamp 9 and SSRC 0x01020304:
    // a 12-byte header followed by 100 payload bytes.
    std::vector<std::uint8_t> rtp{0x80, 108, 0, 1, 0, 0, 0, 9, 1, 2, 3, 4};
    for (int i = 0; i < 100; ++i) rtp.push_back(std::uint8_t(i));
    auto packet = rtp;
    ASSERT_TRUE(sender->protect_rtp(packet));
    EXPECT_GT(packet.size(), rtp.size());
    // Bytes 12..40 lie in the payload, which must be encrypted while the header stays readable.
    EXPECT_NE(std::vector(packet.begin() + 12, packet.begin() + 40),
              std::vector(rtp.begin() + 12, rtp.begin() + 40));
    // The protected copy is kept so it can be offered again after the original has been accepted.
    auto copy = packet;
    ASSERT_TRUE(receiver->unprotect_rtp(packet));
    EXPECT_EQ(packet, rtp);
    EXPECT_FALSE(receiver->unprotect_rtp(copy));  // replay
    // A copy with one flipped payload bit must be refused as well.
    copy[20] ^= 1;
    EXPECT_FALSE(receiver->unprotect_rtp(copy));

    // An RTCP packet with version 2, one report block, type 201 and length field 7, which gives (7
    // + 1) × 4 = 32 bytes: the 8-byte header plus 24 more.
    std::vector<std::uint8_t> rtcp{0x81, 201, 0, 7, 1, 2, 3, 4};
    for (int i = 0; i < 24; ++i) rtcp.push_back(std::uint8_t(i));
    packet = rtcp;
    ASSERT_TRUE(sender->protect_rtcp(packet));
    ASSERT_TRUE(receiver->unprotect_rtcp(packet));
    EXPECT_EQ(packet, rtcp);
  }
}

}  // namespace

namespace {

TEST(Dtls, OurClientAndServerAgreeOnKeys) {
  auto a = rtc::dtls::Certificate::generate();
  auto b = rtc::dtls::Certificate::generate();
  ASSERT_TRUE(a && b);
  rtc::dtls::Transport client(*a, rtc::dtls::Role::client, (*b)->fingerprint());
  rtc::dtls::Transport server(*b, rtc::dtls::Role::server, (*a)->fingerprint());
  rtc::dtls::Instant now{};
  ASSERT_TRUE(server.start(now));
  ASSERT_TRUE(client.start(now));
  // Up to ten rounds, each draining the client's output into the server and then the server's into
  // the client; asserting on every handle_datagram stops at the first error.
  for (int round = 0; round < 10 && !(client.connected() && server.connected()); ++round) {
    while (auto d = client.poll_datagram()) ASSERT_TRUE(server.handle_datagram(now, *d));
    while (auto d = server.poll_datagram()) ASSERT_TRUE(client.handle_datagram(now, *d));
  }
  ASSERT_TRUE(client.connected() && server.connected());
  // In both directions, each side's local keys are what the other side receives with.
  EXPECT_EQ(client.srtp_keys()->local, server.srtp_keys()->remote);
  EXPECT_EQ(client.srtp_keys()->remote, server.srtp_keys()->local);
  // Both offer GCM first.
  EXPECT_EQ(client.srtp_keys()->profile, rtc::dtls::SrtpProfile::aead_aes_128_gcm);
  // Once the handshake has finished the client has no flight waiting, so no timer is set.
  EXPECT_FALSE(client.next_timeout());  // nothing left to retransmit
}

}  // namespace
