/*
 * Protects outgoing RTP for the AES-CM/HMAC-SHA1-80 profile on OpenSSL. `create` derives the
 * session encryption key, authentication key and session salt from the master key and salt once,
 * and keys a reusable AES-128-CTR context and an HMAC-SHA1 context kept in `State`. `protect`
 * reads the RTP header to find the payload start, sequence number and SSRC, tracks a rollover
 * counter per SSRC, builds the per-packet IV, encrypts the payload in place and appends a
 * truncated tag. Because the rollover state persists across calls, the packets of one SSRC are
 * expected to arrive roughly in send order.
 */
#include "rtc/srtp_cm_sender.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace rtc {
namespace {

// Deleters let unique_ptr free the OpenSSL objects on every return path, including each failure in
// `create`.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct MacTypeFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};

// The 80-bit tag of the profile: the first 10 bytes of the 20-byte HMAC-SHA1.
constexpr std::size_t tag_size = 10;

// The AES-CM key derivation of RFC 3711 4.3.3 with a key derivation rate of zero.
bool derive(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
            std::uint8_t label, std::span<std::uint8_t> out) {
  // The 14-byte salt fills the top of the 16-byte block; the last two bytes stay zero and serve as
  // the CTR block counter.
  std::array<std::uint8_t, 16> iv{};
  std::copy(salt.begin(), salt.end(), iv.begin());
  // With a derivation rate of zero the index part is zero, so only the label byte at offset 7 (the
  // top of the 7-byte key_id aligned to the end of the salt) changes.
  iv[7] ^= label;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1)
    return false;
  // Encrypting zeros in CTR mode yields the raw keystream, which is the derived key; the size of
  // `out` picks how much: 16, 20 or 14 bytes.
  std::fill(out.begin(), out.end(), 0);
  int length = 0;
  return EVP_EncryptUpdate(ctx.get(), out.data(), &length, out.data(), int(out.size())) == 1;
}

}  // namespace

struct SrtpCmSender::State {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher;
  std::unique_ptr<EVP_MAC_CTX, MacFree> mac;
  std::array<std::uint8_t, 14> salt{};
  // Rollover counter per SSRC and the highest sequence number sent under it.
  struct Stream {
    std::uint32_t ssrc = 0;
    std::uint32_t rollover = 0;
    std::uint16_t highest = 0;
  };
  std::vector<Stream> streams;
};

SrtpCmSender::SrtpCmSender(std::unique_ptr<State> state) : state_(std::move(state)) {}
SrtpCmSender::~SrtpCmSender() = default;
SrtpCmSender::SrtpCmSender(SrtpCmSender&&) noexcept = default;
SrtpCmSender& SrtpCmSender::operator=(SrtpCmSender&&) noexcept = default;

Result<SrtpCmSender> SrtpCmSender::create(std::span<const std::uint8_t> master_key,
                                          std::span<const std::uint8_t> master_salt) {
  if (master_key.size() != 16 || master_salt.size() != 14)
    return fail("SRTP master key or salt has the wrong size");
  auto state = std::make_unique<State>();
  std::array<std::uint8_t, 16> session_key{};
  std::array<std::uint8_t, 20> auth_key{};
  // Labels 0, 1 and 2 give the encryption key, the authentication key and the session salt.
  if (!derive(master_key, master_salt, 0, session_key) ||
      !derive(master_key, master_salt, 1, auth_key) ||
      !derive(master_key, master_salt, 2, state->salt))
    return fail("cannot derive the SRTP session keys");
  state->cipher.reset(EVP_CIPHER_CTX_new());
  // Keyed without an IV; `protect` supplies a fresh IV per packet and reuses this key schedule.
  if (!state->cipher || EVP_EncryptInit_ex(state->cipher.get(), EVP_aes_128_ctr(), nullptr,
                                           session_key.data(), nullptr) != 1)
    return fail("cannot set up the SRTP cipher");
  std::unique_ptr<EVP_MAC, MacTypeFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!hmac) return fail("cannot set up the SRTP authentication");
  state->mac.reset(EVP_MAC_CTX_new(hmac.get()));
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!state->mac || EVP_MAC_init(state->mac.get(), auth_key.data(), auth_key.size(), params) != 1)
    return fail("cannot set up the SRTP authentication");
  return SrtpCmSender(std::move(state));
}

Result<void> SrtpCmSender::protect(std::vector<std::uint8_t>& packet) {
  auto& s = *state_;
  const auto* p = packet.data();
  // At least the 12-byte fixed header and RTP version 2 in the top two bits.
  if (packet.size() < 12 || (p[0] >> 6) != 2) return fail("SRTP protect: not an RTP packet");
  // Adds the CSRC list: with a CSRC count of 2 the header is 20 bytes.
  std::size_t header = 12 + 4 * std::size_t(p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (packet.size() < header + 4) return fail("SRTP protect: RTP header is cut short");
    // The extension length counts 32-bit words after its 4-byte head: a length of 3 on a 20-byte
    // header gives 20 + 4 + 12 = 36.
    header += 4 + 4 * ((std::size_t(p[header + 2]) << 8) | p[header + 3]);
  }
  if (packet.size() < header) return fail("SRTP protect: RTP header is cut short");
  const std::uint16_t sequence = std::uint16_t((p[2] << 8) | p[3]);
  const std::uint32_t ssrc = (std::uint32_t(p[8]) << 24) | (std::uint32_t(p[9]) << 16) |
                             (std::uint32_t(p[10]) << 8) | p[11];

  auto stream = std::find_if(s.streams.begin(), s.streams.end(),
                             [&](const State::Stream& x) { return x.ssrc == ssrc; });
  std::uint32_t rollover = 0;
  if (stream == s.streams.end()) {
    // A new SSRC starts at rollover 0, with its first sequence as the highest; entries are never
    // removed.
    s.streams.push_back({ssrc, 0, sequence});
  } else {
    // The index guess of RFC 3711 3.3.1, seen from the sender.
    rollover = stream->rollover;
    // Forward distance modulo 2^16: highest 65530 and sequence 3 give 9, so the sequence moved
    // ahead and, being smaller, wrapped, which raises the rollover.
    const auto ahead = std::uint16_t(sequence - stream->highest);
    if (ahead != 0 && ahead < 0x8000) {
      if (sequence < stream->highest) ++stream->rollover;
      rollover = stream->rollover;
      stream->highest = sequence;
    } else if (ahead >= 0x8000 && sequence > stream->highest && rollover > 0) {
      --rollover;  // an older packet from before the last wrap
    }
  }

  std::array<std::uint8_t, 16> iv{};
  std::copy(s.salt.begin(), s.salt.end(), iv.begin());
  // IV = salt XOR (SSRC at bytes 4 to 7) XOR (48-bit index at bytes 8 to 13).
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= std::uint8_t(ssrc >> (24 - 8 * i));
  const std::uint64_t index = (std::uint64_t(rollover) << 16) | sequence;
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= std::uint8_t(index >> (40 - 8 * i));

  int length = 0;
  auto* payload = packet.data() + header;
  const int payload_size = int(packet.size() - header);
  // Passing only the IV restarts the counter under the key set in `create`; an empty payload skips
  // the cipher but still gets a tag.
  if (EVP_EncryptInit_ex(s.cipher.get(), nullptr, nullptr, nullptr, iv.data()) != 1 ||
      (payload_size > 0 &&
       EVP_EncryptUpdate(s.cipher.get(), payload, &length, payload, payload_size) != 1))
    return fail("SRTP protect failed (cipher)");

  // The rollover counter is authenticated big-endian after the packet but is not sent.
  const std::uint8_t roc[4] = {std::uint8_t(rollover >> 24), std::uint8_t(rollover >> 16),
                               std::uint8_t(rollover >> 8), std::uint8_t(rollover)};
  std::uint8_t tag[EVP_MAX_MD_SIZE];
  std::size_t tag_length = 0;
  // A null key re-initialises the MAC with the key given in `create`; the HMAC covers the header
  // and the encrypted payload.
  if (EVP_MAC_init(s.mac.get(), nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(s.mac.get(), packet.data(), packet.size()) != 1 ||
      EVP_MAC_update(s.mac.get(), roc, sizeof roc) != 1 ||
      EVP_MAC_final(s.mac.get(), tag, &tag_length, sizeof tag) != 1 || tag_length < tag_size)
    return fail("SRTP protect failed (authentication)");
  packet.insert(packet.end(), tag, tag + tag_size);
  return {};
}

}  // namespace rtc
