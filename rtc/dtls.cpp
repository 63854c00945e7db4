/*
 * Runs a DTLS handshake over datagrams the caller carries and exports SRTP keys from it. OpenSSL
 * talks to a custom BIO whose callbacks move whole datagrams through queues in Transport::State.
 * handle_datagram queues one incoming datagram and steps the handshake, poll_datagram drains what
 * OpenSSL wrote, and handle_timeout resends the last flight on its own backoff clock, since
 * OpenSSL's timer is parked. Once connected, on_connected derives the SRTP keys, decrypted records
 * wait for poll_application_data, and send writes through the same session. Certificate makes the
 * self-signed ECDSA identity that the peer checks by fingerprint.
 */
#include "rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "rtc/random.hpp"

namespace rtc::dtls {
namespace {

using namespace std::chrono_literals;

// Retransmission backs off from 500 ms, doubling up to 4 s. With no reply, timeouts fall at 0.5,
// 1.5, 3.5, 7.5, 11.5, 15.5, 19.5 and 23.5 s after a fresh flight, each causing a resend. The next
// one, at 27.5 s, finds eight resends done and fails the handshake.
constexpr Duration initial_retransmit = 500ms;
constexpr Duration max_retransmit = 4s;
constexpr int max_retransmissions = 8;
// Records OpenSSL writes must fit this size. SSL_OP_NO_QUERY_MTU makes it use the value set in
// setup, and bio_ctrl reports the same number.
constexpr long link_mtu = 1200;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// Drains OpenSSL's error queue into one message, so an old error cannot attach itself to a later
// failure.
std::string openssl_errors(std::string_view context) {
  std::string text(context);
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

// Matches lowercase hash names as they appear in a fingerprint. An unknown name gives nullptr,
// which start turns into a failure.
const EVP_MD* digest_named(std::string_view algorithm) {
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  if (algorithm == "sha-224") return EVP_sha224();
  if (algorithm == "sha-1") return EVP_sha1();
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> digest_of(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = digest_named(algorithm);
  if (!md) return std::nullopt;
  // Sized for the largest digest, then cut to the length X509_digest reports, for example 32 bytes
  // for sha-256.
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (X509_digest(cert, md, out.data(), &length) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

// Allocated once per process. The slot holds the Transport::State pointer that verify_peer looks
// up.
int ssl_state_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's DTLS timer compares against the real clock; a timeout this long never falls due
// within a session, so retransmission stays with Transport.
unsigned int parked_timer(SSL*, unsigned int) { return 1000u * 1000u * 1000u; }

}  // namespace

struct Certificate::Handles {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
};

Certificate::~Certificate() = default;

Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_errors("cannot generate the DTLS key"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return fail(openssl_errors("cannot make the DTLS certificate"));
  const std::uint64_t serial = random_value<std::uint64_t>() & 0x7fffffffffffffffull;
  // A version value of 2 means X.509 v3. The serial is a random 63-bit value, kept non-negative by
  // clearing the top bit. notBefore is one day in the past and notAfter 30 days ahead.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("myvornel"), -1, -1,
                                        0) == 1;
  // Issuer equals subject and the certificate is signed with its own key, which makes it
  // self-signed.
  ok = ok && X509_set_issuer_name(cert.get(), name) == 1 &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return fail(openssl_errors("cannot make the DTLS certificate"));
  std::shared_ptr<Certificate> out(new Certificate());
  out->fingerprint_.algorithm = "sha-256";
  out->fingerprint_.bytes = *digest_of(cert.get(), "sha-256");
  out->handles_ = std::make_unique<Handles>(Handles{std::move(key), std::move(cert)});
  return out;
}

Certificate::RawHandles Certificate::handles_for_test() const {
  return {handles_->cert.get(), handles_->key.get()};
}

// Gives upper-case hex pairs joined by colons, as in "AB:01:FF". An empty fingerprint gives an
// empty string.
std::string to_hex(const Fingerprint& fingerprint) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < fingerprint.bytes.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(digits[fingerprint.bytes[i] >> 4]);
    out.push_back(digits[fingerprint.bytes[i] & 15]);
  }
  return out;
}

struct Transport::State {
  Role role;
  std::shared_ptr<const Certificate> certificate;
  Fingerprint expected;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  std::deque<std::vector<std::uint8_t>> incoming;  // what the BIO hands to OpenSSL
  std::deque<std::vector<std::uint8_t>> outgoing;  // what OpenSSL wrote
  // Decrypted application records waiting for poll_application_data.
  std::deque<std::vector<std::uint8_t>> application;
  // The last flight we sent during the handshake, for our own retransmissions.
  std::vector<std::vector<std::uint8_t>> flight;
  bool flight_complete = true;  // the next write starts a new flight
  // Set by bio_write during one advance call; it tells advance to restart the retransmit timer.
  bool wrote_this_step = false;
  std::optional<Instant> retransmit_at;
  // Reset to initial_retransmit for each fresh flight, then doubled on each resend up to
  // max_retransmit.
  Duration retransmit_delay = initial_retransmit;
  int retransmissions = 0;
  bool started = false;
  bool connected = false;
  bool failed = false;
  bool peer_closed = false;
  bool fingerprint_mismatch = false;
  std::optional<SrtpKeys> keys;

  Result<void> setup();
  Result<void> advance(Instant now);
  void read_records();
  Result<void> on_connected();
};

namespace {

// Each write is one datagram. Before the connection is up, writes also build the current flight:
// the first write after flight_complete clears the old flight, so the flight collects everything
// written since the last peer datagram arrived.
int bio_write(BIO* bio, const char* data, int length) {
  auto* state = static_cast<Transport::State*>(BIO_get_data(bio));
  std::vector<std::uint8_t> datagram(data, data + length);
  if (!state->connected) {
    if (state->flight_complete) {
      state->flight.clear();
      state->flight_complete = false;
    }
    state->flight.push_back(datagram);
    state->wrote_this_step = true;
  }
  state->outgoing.push_back(std::move(datagram));
  return length;
}

// Hands OpenSSL one queued datagram per read. With none queued, the retry flag makes
// SSL_do_handshake report WANT_READ rather than an error. A datagram longer than length is
// truncated, and its remainder is dropped.
int bio_read(BIO* bio, char* data, int length) {
  auto* state = static_cast<Transport::State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (state->incoming.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  auto datagram = std::move(state->incoming.front());
  state->incoming.pop_front();
  int n = std::min<int>(length, int(datagram.size()));
  std::memcpy(data, datagram.data(), std::size_t(n));
  return n;
}

// Flush succeeds without doing anything, since writes are already queued. Both pending counts are
// 0 because nothing waits inside the BIO.
long bio_ctrl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return link_mtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Created on first use and shared by every transport in the process.
BIO_METHOD* datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc datagram");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

int verify_peer(int, X509_STORE_CTX* store) {
  // Self-signed certificates never chain; the fingerprint from the signaled SDP is the trust.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state = static_cast<Transport::State*>(SSL_get_ex_data(ssl, ssl_state_index()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  auto digest = cert ? digest_of(cert, state->expected.algorithm) : std::nullopt;
  if (!digest || digest->size() != state->expected.bytes.size() ||
      CRYPTO_memcmp(digest->data(), state->expected.bytes.data(), digest->size()) != 0) {
    state->fingerprint_mismatch = true;
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

// The context gets the certificate, key, groups, ciphers and SRTP profiles first, then the session
// is created. The session's ex-data and the BIO's data both point to this State, so verify_peer
// and the BIO callbacks can find it. SSL_set_bio gives the one BIO to the session for both
// directions.
Result<void> Transport::State::setup() {
  ctx.reset(SSL_CTX_new(DTLS_method()));
  if (!ctx) return fail(openssl_errors("cannot create the DTLS context"));
  const auto& h = certificate->handles();
  if (SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), h.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), h.key.get()) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384") != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(),
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA") != 1 ||
      // Returns 0 on success.
      SSL_CTX_set_tlsext_use_srtp(ctx.get(), "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return fail(openssl_errors("cannot configure the DTLS context"));
  // verify_peer makes the decision. FAIL_IF_NO_PEER_CERT makes a server abort when the client
  // sends no certificate.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  ssl.reset(SSL_new(ctx.get()));
  if (!ssl) return fail(openssl_errors("cannot create the DTLS session"));
  SSL_set_ex_data(ssl.get(), ssl_state_index(), this);
  BIO* bio = BIO_new(datagram_method());
  if (!bio) return fail(openssl_errors("cannot create the DTLS transport"));
  BIO_set_data(bio, this);
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_options(ssl.get(), SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl.get(), link_mtu);
  DTLS_set_timer_cb(ssl.get(), parked_timer);
  if (role == Role::server)
    SSL_set_accept_state(ssl.get());
  else
    SSL_set_connect_state(ssl.get());
  return {};
}

Result<void> Transport::State::on_connected() {
  connected = true;
  flight.clear();
  retransmit_at.reset();
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl.get());
  if (!profile) {
    failed = true;
    return fail("DTLS peer did not agree on an SRTP profile");
  }
  SrtpKeys out;
  // An AES-CM profile uses a 16-byte key and a 14-byte salt; GCM uses a 12-byte salt. The exported
  // block is therefore 2*(16+14)=60 or 2*(16+12)=56 bytes.
  std::size_t key_length = 16, salt_length = 14;
  if (profile->id == SRTP_AEAD_AES_128_GCM) {
    out.profile = SrtpProfile::aead_aes_128_gcm;
    salt_length = 12;
  } else if (profile->id != SRTP_AES128_CM_SHA1_80) {
    failed = true;
    return fail("DTLS peer chose an SRTP profile we did not offer");
  }
  std::vector<std::uint8_t> material(2 * (key_length + salt_length));
  static constexpr char label[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl.get(), material.data(), material.size(), label,
                                 sizeof label - 1, nullptr, 0, 0) != 1) {
    failed = true;
    return fail(openssl_errors("cannot export the SRTP keys"));
  }
  // client key, server key, client salt, server salt (RFC 5764 4.2)
  auto part = [&](std::size_t offset, std::size_t length) {
    return std::vector<std::uint8_t>(material.begin() + long(offset),
                                     material.begin() + long(offset + length));
  };
  auto client = part(0, key_length), server = part(key_length, key_length);
  auto client_salt = part(2 * key_length, salt_length);
  auto server_salt = part(2 * key_length + salt_length, salt_length);
  client.insert(client.end(), client_salt.begin(), client_salt.end());
  server.insert(server.end(), server_salt.begin(), server_salt.end());
  // Each side's master is its key followed by its salt, for example 16+14=30 bytes for AES-CM. A
  // client protects what it sends with the client half, and a server with the server half.
  out.local = role == Role::client ? client : server;
  out.remote = role == Role::client ? server : client;
  keys = std::move(out);
  return {};
}

// Reads until OpenSSL has nothing more to give; any non-positive result ends the loop. ZERO_RETURN
// means the peer sent close_notify. The error queue is cleared so these results do not leak into
// later messages.
void Transport::State::read_records() {
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    int n = SSL_read(ssl.get(), buffer.data(), int(buffer.size()));
    if (n > 0) {
      application.emplace_back(buffer.begin(), buffer.begin() + n);
      continue;
    }
    int error = SSL_get_error(ssl.get(), n);
    if (error == SSL_ERROR_ZERO_RETURN) peer_closed = true;
    ERR_clear_error();
    return;
  }
}

Result<void> Transport::State::advance(Instant now) {
  wrote_this_step = false;
  if (!connected) {
    int r = SSL_do_handshake(ssl.get());
    if (r == 1) {
      if (auto ok = on_connected(); !ok) return ok;
    } else {
      int error = SSL_get_error(ssl.get(), r);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        failed = true;
        if (fingerprint_mismatch) {
          ERR_clear_error();
          return fail("DTLS peer certificate does not match the fingerprint of its answer");
        }
        return fail(openssl_errors("DTLS handshake failed"));
      }
    }
    // Only a step that wrote a new flight restarts the backoff. A datagram that produced no output
    // leaves the running timer alone.
    if (wrote_this_step && !connected) {
      retransmit_delay = initial_retransmit;
      retransmissions = 0;
      retransmit_at = now + retransmit_delay;
    }
  }
  // Also runs on the step that completes the handshake, so records that arrived alongside the
  // final flight are collected.
  if (connected) read_records();
  return {};
}

Transport::Transport(std::shared_ptr<const Certificate> certificate, Role role,
                     Fingerprint expected_peer)
    : state_(std::make_unique<State>()) {
  state_->role = role;
  state_->certificate = std::move(certificate);
  state_->expected = std::move(expected_peer);
}

Transport::~Transport() = default;
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;

Role Transport::role() const { return state_->role; }

// Calling this again does nothing. A server only sets up and waits for the client's first
// datagram, while a client steps once so that its first flight is written.
Result<void> Transport::start(Instant now) {
  if (state_->started) return {};
  state_->started = true;
  if (!digest_named(state_->expected.algorithm)) {
    state_->failed = true;
    return fail("unsupported fingerprint algorithm " + state_->expected.algorithm);
  }
  if (auto ok = state_->setup(); !ok) {
    state_->failed = true;
    return ok;
  }
  if (state_->role == Role::client) return state_->advance(now);
  return {};
}

Result<void> Transport::handle_datagram(Instant now, std::span<const std::uint8_t> datagram) {
  if (!state_->started || state_->failed) return {};
  // A new datagram from the peer ends our current flight: what we write next is a new one.
  state_->flight_complete = true;
  state_->incoming.emplace_back(datagram.begin(), datagram.end());
  auto result = state_->advance(now);
  // Whatever OpenSSL did not read in this step is dropped, so at most one datagram is queued
  // between calls.
  state_->incoming.clear();
  return result;
}

Result<void> Transport::handle_timeout(Instant now) {
  auto& s = *state_;
  // Does nothing before the deadline, so early or repeated calls change no state.
  if (!s.retransmit_at || *s.retransmit_at > now || s.connected || s.failed) return {};
  if (s.retransmissions >= max_retransmissions) {
    s.failed = true;
    s.retransmit_at.reset();
    return fail("DTLS handshake timed out");
  }
  // Resent copies go to outgoing only, not back into flight, so the flight stays the same across
  // resends.
  for (const auto& datagram : s.flight) s.outgoing.push_back(datagram);
  ++s.retransmissions;
  s.retransmit_delay = std::min(s.retransmit_delay * 2, max_retransmit);
  s.retransmit_at = now + s.retransmit_delay;
  return {};
}

std::optional<Instant> Transport::next_timeout() const {
  if (state_->connected || state_->failed) return std::nullopt;
  return state_->retransmit_at;
}

std::optional<std::vector<std::uint8_t>> Transport::poll_datagram() {
  if (state_->outgoing.empty()) return std::nullopt;
  auto out = std::move(state_->outgoing.front());
  state_->outgoing.pop_front();
  return out;
}

std::optional<std::vector<std::uint8_t>> Transport::poll_application_data() {
  if (state_->application.empty()) return std::nullopt;
  auto out = std::move(state_->application.front());
  state_->application.pop_front();
  return out;
}

Result<void> Transport::send(std::span<const std::uint8_t> data) {
  if (!state_->connected || state_->failed) return fail("DTLS is not connected");
  // A short or failed write is reported together with OpenSSL's queued errors.
  int n = SSL_write(state_->ssl.get(), data.data(), int(data.size()));
  if (n != int(data.size())) return fail(openssl_errors("DTLS write failed"));
  return {};
}

// Stays false after a failure, even when the handshake had finished.
bool Transport::connected() const { return state_->connected && !state_->failed; }
bool Transport::failed() const { return state_->failed; }
bool Transport::closed_by_peer() const { return state_->peer_closed; }
const std::optional<SrtpKeys>& Transport::srtp_keys() const { return state_->keys; }

}  // namespace rtc::dtls
