#pragma once

// SRTP protection of outgoing RTP for AES_CM_128_HMAC_SHA1_80 (RFC 3711) on OpenSSL, with the
// cipher and MAC keyed once per session: the generic library pays a key set-up per packet.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/error.hpp"

namespace rtc {

class SrtpCmSender {
 public:
  // From the 16-byte master key and 14-byte master salt.
  static Result<SrtpCmSender> create(std::span<const std::uint8_t> master_key,
                                     std::span<const std::uint8_t> master_salt);
  ~SrtpCmSender();
  SrtpCmSender(SrtpCmSender&&) noexcept;
  SrtpCmSender& operator=(SrtpCmSender&&) noexcept;

  // In place: encrypts the payload and appends the 10-byte tag.
  Result<void> protect(std::vector<std::uint8_t>& packet);

  struct State;

 private:
  explicit SrtpCmSender(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace rtc
