/*
 * Wraps libsrtp for SRTP and SRTCP keyed from DTLS-SRTP: one outbound and one inbound context,
 * each for any SSRC, built from the local and remote keys respectively. For the AES-CM profile
 * with 30 bytes of local key material, outgoing RTP goes through `SrtpCmSender` instead, and
 * libsrtp's outbound context then handles only SRTCP. `create` initialises libsrtp and must
 * succeed before any protect or unprotect call. The protect methods grow the buffer by the trailer
 * room before calling libsrtp and then cut it back to the length libsrtp reports.
 */
#include "rtc/srtp_session.hpp"

#include <srtp2/srtp.h>

#include "rtc/srtp_cm_sender.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace rtc {
namespace {

struct SrtpFree {
  void operator()(srtp_ctx_t* p) const { srtp_dealloc(p); }
};
using SrtpHandle = std::unique_ptr<srtp_ctx_t, SrtpFree>;

Result<void> initialise_once() {
  // A function-local static runs `srtp_init` once per process, thread-safe under C++ static
  // initialisation; a failed status is remembered and reported on every later call.
  static const srtp_err_status_t status = srtp_init();
  if (status != srtp_err_status_ok)
    return fail("cannot initialise SRTP (libsrtp error " + std::to_string(int(status)) + ")");
  return {};
}

Result<SrtpHandle> make(const dtls::SrtpKeys& keys, bool outbound) {
  srtp_policy_t policy{};
  // Any profile other than AES-GCM falls back to AES-CM with HMAC-SHA1-80.
  if (keys.profile == dtls::SrtpProfile::aead_aes_128_gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  auto key = outbound ? keys.local : keys.remote;
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = key.data();
  // Replay window of 1024 packets for the inbound context.
  policy.window_size = 1024;
  // Lets the outbound context protect the same packet index again rather than fail.
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  if (auto status = srtp_create(&session, &policy); status != srtp_err_status_ok)
    return fail("cannot create the SRTP session (libsrtp error " + std::to_string(int(status)) +
                ")");
  return SrtpHandle(session);
}

Result<void> check(srtp_err_status_t status, const char* what) {
  if (status == srtp_err_status_ok) return {};
  return fail(std::string(what) + " failed (libsrtp error " + std::to_string(int(status)) + ")");
}

}  // namespace

struct SrtpSession::Contexts {
  SrtpHandle out;
  SrtpHandle in;
  // Outgoing RTP of the AES-CM profile; `out` then serves only SRTCP.
  std::optional<SrtpCmSender> cm_out;
};

SrtpSession::SrtpSession(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
SrtpSession::~SrtpSession() = default;
SrtpSession::SrtpSession(SrtpSession&&) noexcept = default;
SrtpSession& SrtpSession::operator=(SrtpSession&&) noexcept = default;

Result<SrtpSession> SrtpSession::create(const dtls::SrtpKeys& keys) {
  if (auto ok = initialise_once(); !ok) return std::unexpected(ok.error());
  auto out = make(keys, true);
  if (!out) return std::unexpected(out.error());
  auto in = make(keys, false);
  if (!in) return std::unexpected(in.error());
  // `cm_out` starts empty, so every profile first gets libsrtp for both directions.
  auto contexts = std::make_unique<Contexts>(Contexts{std::move(*out), std::move(*in), {}});
  // 30 bytes = 16-byte master key followed by the 14-byte master salt.
  if (keys.profile == dtls::SrtpProfile::aes128_cm_sha1_80 && keys.local.size() == 30) {
    auto cm = SrtpCmSender::create(std::span(keys.local).first(16),
                                   std::span(keys.local).subspan(16));
    if (!cm) return std::unexpected(cm.error());
    contexts->cm_out = std::move(*cm);
  }
  return SrtpSession(std::move(contexts));
}

Result<void> SrtpSession::protect_rtp(std::vector<std::uint8_t>& packet) {
  if (contexts_->cm_out) return contexts_->cm_out->protect(packet);
  int length = int(packet.size());
  // libsrtp writes the tag past the current end, so the room must exist before the call.
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
  auto status = srtp_protect(contexts_->out.get(), packet.data(), &length);
  // Clamped so that a negative length from a failed call cannot turn into a huge size.
  packet.resize(std::size_t(std::max(length, 0)));
  return check(status, "SRTP protect");
}

Result<void> SrtpSession::protect_rtcp(std::vector<std::uint8_t>& packet) {
  int length = int(packet.size());
  // The extra 4 bytes hold the SRTCP index that precedes the tag.
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 4);
  auto status = srtp_protect_rtcp(contexts_->out.get(), packet.data(), &length);
  packet.resize(std::size_t(std::max(length, 0)));
  return check(status, "SRTCP protect");
}

Result<void> SrtpSession::unprotect_rtp(std::vector<std::uint8_t>& packet) {
  int length = int(packet.size());
  auto status = srtp_unprotect(contexts_->in.get(), packet.data(), &length);
  // On failure the packet is left as received.
  if (status == srtp_err_status_ok) packet.resize(std::size_t(length));
  return check(status, "SRTP unprotect");
}

Result<void> SrtpSession::unprotect_rtcp(std::vector<std::uint8_t>& packet) {
  int length = int(packet.size());
  auto status = srtp_unprotect_rtcp(contexts_->in.get(), packet.data(), &length);
  if (status == srtp_err_status_ok) packet.resize(std::size_t(length));
  return check(status, "SRTCP unprotect");
}

}  // namespace rtc
