#pragma once

// DTLS 1.2 for the media transport (RFC 5763/5764): OpenSSL over a datagram BIO of our own,
// a self-signed ECDSA P-256 certificate, the peer's certificate checked against the
// fingerprint from its SDP, and the DTLS-SRTP keys exported once the handshake is done.
//
// OpenSSL's own retransmission timer reads the real clock, so it is parked (a timer callback
// that never lets it expire) and the handshake flights are retransmitted here, on the instants
// given to handle_timeout: the engine never reads a clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/error.hpp"

struct x509_st;
struct evp_pkey_st;

namespace rtc::dtls {

using X509Ptr = x509_st*;
using KeyPtr = evp_pkey_st*;

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct Fingerprint {
  std::string algorithm;  // lower case, e.g. "sha-256"
  std::vector<std::uint8_t> bytes;
};

// A key pair and a self-signed certificate made for one engine.
class Certificate {
 public:
  static Result<std::shared_ptr<const Certificate>> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // SHA-256 of the DER certificate.
  const Fingerprint& fingerprint() const { return fingerprint_; }

  struct Handles;
  const Handles& handles() const { return *handles_; }
  // Raw handles for a test's own OpenSSL peer.
  struct RawHandles {
    X509Ptr cert;
    KeyPtr key;
  };
  RawHandles handles_for_test() const;

 private:
  Certificate() = default;
  std::unique_ptr<Handles> handles_;
  Fingerprint fingerprint_;
};

enum class Role { server, client };
enum class SrtpProfile { aes128_cm_sha1_80, aead_aes_128_gcm };

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::aes128_cm_sha1_80;
  std::vector<std::uint8_t> local;   // master key then master salt, for what we send
  std::vector<std::uint8_t> remote;  // the same for what we receive
};

// Upper-case hex pairs joined by ':' (the SDP form).
std::string to_hex(const Fingerprint& fingerprint);

class Transport {
 public:
  Transport(std::shared_ptr<const Certificate> certificate, Role role, Fingerprint expected_peer);
  ~Transport();
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;

  Role role() const;
  // A client sends its first flight; a server waits for the peer.
  Result<void> start(Instant now);
  // A datagram of DTLS records. An error means the handshake failed for good (a wrong
  // fingerprint among others); a damaged record after the handshake is only dropped.
  Result<void> handle_datagram(Instant now, std::span<const std::uint8_t> datagram);
  Result<void> handle_timeout(Instant now);
  std::optional<Instant> next_timeout() const;

  std::optional<std::vector<std::uint8_t>> poll_datagram();
  std::optional<std::vector<std::uint8_t>> poll_application_data();
  // One record of application data (an SCTP packet); only once connected.
  Result<void> send(std::span<const std::uint8_t> data);

  bool connected() const;
  bool failed() const;
  // The peer sent close_notify.
  bool closed_by_peer() const;
  // Set once connected.
  const std::optional<SrtpKeys>& srtp_keys() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace rtc::dtls
