#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/net_address.hpp"
#include "src/error.hpp"

namespace webrtc_source {

// The only setting that ties the CA-file check to one family of receivers.
inline constexpr std::string_view receiver_dns_suffix = RECEIVER_DNS_SUFFIX;

using Der = std::span<const std::uint8_t>;

// Why a server certificate was refused; `text` is the reason of a general refusal.
struct CertError {
  enum class Kind : std::uint8_t {
    bad_encoding,
    bad_signature,
    not_valid_yet,
    expired,
    not_valid_for_name,
    other,
  };
  Kind kind = Kind::other;
  std::string text;

  static CertError general(std::string text) { return CertError{Kind::other, std::move(text)}; }
  std::string to_string() const;
};

using CertResult = std::expected<void, CertError>;

// The name a TLS connection is opened for: a DNS name or an IP address.
struct ServerName {
  std::variant<std::string, platform::IpAddress> value;

  // A DNS name first, then an IP-address text; nullopt when the text is neither.
  static std::optional<ServerName> parse(std::string_view text);
  static bool is_valid_dns_name(std::string_view text);
  bool is_dns() const { return std::holds_alternative<std::string>(value); }
  std::string to_string() const;
};

enum class SignatureScheme : std::uint8_t {
  ecdsa_secp384r1_sha384,
  ecdsa_secp256r1_sha256,
  ed25519,
  rsa_pss_rsae_sha512,
  rsa_pss_rsae_sha384,
  rsa_pss_rsae_sha256,
  rsa_pkcs1_sha512,
  rsa_pkcs1_sha384,
  rsa_pkcs1_sha256,
};

std::string_view signature_scheme_name(SignatureScheme scheme);

// The handshake-signature algorithms of the default provider, in preference order.
struct SupportedAlgorithms {
  std::vector<SignatureScheme> schemes;
  static SupportedAlgorithms defaults();
};

// The server-certificate check that the TLS client configuration runs in place of its own.
// Handshake signatures are checked by the TLS library itself, restricted to
// `supported_verify_schemes`.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  virtual CertResult verify_server_cert(Der end_entity, std::span<const Der> intermediates,
                                        const ServerName& server_name, Der ocsp_response,
                                        std::uint64_t now_unix_seconds) const = 0;
  virtual std::span<const SignatureScheme> supported_verify_schemes() const = 0;
  virtual std::string debug_string() const = 0;
};

// Accepts exactly the certificate whose DER bytes hash to `sha256`, then checks its signature,
// validity period and name.
class PinnedLeafVerifier final : public ServerCertVerifier {
 public:
  PinnedLeafVerifier(SupportedAlgorithms supported, std::array<std::uint8_t, 32> sha256)
      : supported_(std::move(supported)), sha256_(sha256) {}

  CertResult verify_server_cert(Der end_entity, std::span<const Der> intermediates,
                                const ServerName& server_name, Der ocsp_response,
                                std::uint64_t now_unix_seconds) const override;
  std::span<const SignatureScheme> supported_verify_schemes() const override {
    return supported_.schemes;
  }
  std::string debug_string() const override;

 private:
  SupportedAlgorithms supported_;
  std::array<std::uint8_t, 32> sha256_;
};

// Trust anchors for the CA-file check.
class RootCertStore {
 public:
  RootCertStore();
  RootCertStore(RootCertStore&&) noexcept;
  RootCertStore& operator=(RootCertStore&&) noexcept;
  ~RootCertStore();

  Result<void> add(Der certificate);
  bool empty() const { return count_ == 0; }

 private:
  friend class WebPkiVerifier;
  struct StoreFree {
    void operator()(X509_STORE* store) const;
  };
  std::unique_ptr<X509_STORE, StoreFree> store_;
  std::size_t count_ = 0;
};

// Path building to a trust anchor, validity, server-authentication purpose and the name; the end
// certificate may not be a CA.
class WebPkiVerifier final : public ServerCertVerifier {
 public:
  static Result<std::shared_ptr<const WebPkiVerifier>> create(RootCertStore roots);

  CertResult verify_server_cert(Der end_entity, std::span<const Der> intermediates,
                                const ServerName& server_name, Der ocsp_response,
                                std::uint64_t now_unix_seconds) const override;
  std::span<const SignatureScheme> supported_verify_schemes() const override {
    return supported_.schemes;
  }
  std::string debug_string() const override;

  explicit WebPkiVerifier(RootCertStore roots)
      : roots_(std::move(roots)), supported_(SupportedAlgorithms::defaults()) {}

 private:
  RootCertStore roots_;
  SupportedAlgorithms supported_;
};

// Accepts a certificate that chains to the CA file and carries a DNS name ending with the
// receiver suffix; the name checked is taken from the certificate, not from the address dialled.
class TolvexCaVerifier final : public ServerCertVerifier {
 public:
  static Result<TolvexCaVerifier> create(RootCertStore roots);

  CertResult verify_server_cert(Der end_entity, std::span<const Der> intermediates,
                                const ServerName& server_name, Der ocsp_response,
                                std::uint64_t now_unix_seconds) const override;
  std::span<const SignatureScheme> supported_verify_schemes() const override {
    return inner_->supported_verify_schemes();
  }
  std::string debug_string() const override;

 private:
  explicit TolvexCaVerifier(std::shared_ptr<const WebPkiVerifier> inner)
      : inner_(std::move(inner)) {}
  std::shared_ptr<const WebPkiVerifier> inner_;
};

}  // namespace webrtc_source
