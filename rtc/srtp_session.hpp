#pragma once

// SRTP and SRTCP (libsrtp2; outgoing RTP of the AES-CM profile on OpenSSL) keyed from DTLS-SRTP:
// one context for what we send, one for what we receive, any SSRC.

#include <cstdint>
#include <memory>
#include <vector>

#include "rtc/dtls.hpp"
#include "src/error.hpp"

namespace rtc {

class SrtpSession {
 public:
  static Result<SrtpSession> create(const dtls::SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(SrtpSession&&) noexcept;
  SrtpSession& operator=(SrtpSession&&) noexcept;

  // Bytes protect may add to a packet.
  static constexpr std::size_t max_trailer = 144;

  // In place; `packet` grows by the authentication tag (and SRTCP index).
  Result<void> protect_rtp(std::vector<std::uint8_t>& packet);
  Result<void> protect_rtcp(std::vector<std::uint8_t>& packet);
  // In place; `packet` shrinks to the plain packet. Errors on failed authentication, replay
  // or a malformed packet.
  Result<void> unprotect_rtp(std::vector<std::uint8_t>& packet);
  Result<void> unprotect_rtcp(std::vector<std::uint8_t>& packet);

  struct Contexts;

 private:
  explicit SrtpSession(std::unique_ptr<Contexts> contexts);
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace rtc
