/*
 * Verifies TLS server certificates with OpenSSL in three ways: one verifier accepts only a leaf
 * whose SHA-256 matches a stored pin, one builds a path to a store of trust anchors and checks
 * name, purpose and dates, and one takes a DNS name with a fixed suffix from the leaf and hands it
 * to the second for checking. Every verifier parses DER through parse_der, which rejects trailing
 * bytes, and checks dates through check_validity, with both bounds inclusive. The library's error
 * queue is cleared after parsing and verifying, so failures here do not linger into later OpenSSL
 * error reports. The file also holds the server name rules and the names of the signature schemes.
 */
#include "src/webrtc_source/cert_verifier.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "src/webrtc_source/openssl_error.hpp"

namespace webrtc_source {
namespace {

// Deleters for std::unique_ptr around OpenSSL objects.
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Frees every certificate still held in the stack as well as the stack.
struct StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

// Whole DER input, nothing after the certificate.
X509Ptr parse_der(Der der) {
  const unsigned char* cursor = der.data();
  // d2i_X509 moves `cursor` past what it consumed; comparing it with the end rejects a valid
  // certificate followed by extra bytes.
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // A failed parse leaves entries on the error queue; callers report only bad_encoding, so they
  // are dropped.
  ERR_clear_error();
  if (!certificate || cursor != der.data() + der.size()) return nullptr;
  return certificate;
}

CertError bad_encoding() { return CertError{CertError::Kind::bad_encoding, {}}; }

std::optional<time_t> to_time(std::uint64_t now_unix_seconds) {
  // A moment past the largest time_t cannot be compared with certificate dates; callers report it
  // as bad_encoding.
  if (now_unix_seconds > static_cast<std::uint64_t>(std::numeric_limits<time_t>::max())) {
    return std::nullopt;
  }
  return static_cast<time_t>(now_unix_seconds);
}

// Both bounds inclusive: valid from the not-before second to the not-after second.
CertResult check_validity(X509* certificate, time_t now) {
  // ASN1_TIME_cmp_time_t gives -1, 0 or 1 as the certificate time is before, equal to or after
  // `now`, and -2 when that time cannot be read; 0 passes at both ends.
  const int before = ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate), now);
  const int after = ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate), now);
  if (before == -2 || after == -2) return std::unexpected(bad_encoding());
  if (before > 0) return std::unexpected(CertError{CertError::Kind::not_valid_yet, {}});
  if (after < 0) return std::unexpected(CertError{CertError::Kind::expired, {}});
  return {};
}

bool matches_name(X509* certificate, const ServerName& name) {
  if (name.is_dns()) {
    const auto& dns = std::get<std::string>(name.value);
    // Only subject alternative names count: the subject's common name is never used, and a
    // wildcard forming only part of a label is refused.
    return X509_check_host(certificate, dns.data(), dns.size(),
                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
  }
  const auto& ip = std::get<platform::IpAddress>(name.value);
  // The address length is 4 bytes for IPv4 and 16 for IPv6; only a return of 1 is a match, so an
  // internal error also counts as no match.
  const std::size_t size = ip.family == platform::IpAddress::Family::v4 ? 4 : 16;
  return X509_check_ip(certificate, ip.bytes.data(), size, 0) == 1;
}

// Lowercase, two digits per byte, high nibble first.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

std::string schemes_text(std::span<const SignatureScheme> schemes) {
  std::string text = "[";
  for (std::size_t i = 0; i < schemes.size(); ++i) {
    if (i != 0) text += ", ";
    text += signature_scheme_name(schemes[i]);
  }
  return text + "]";
}

}  // namespace

// Each kind but `other` has a fixed text; `other` returns the stored `text`.
std::string CertError::to_string() const {
  switch (kind) {
    case Kind::bad_encoding: return "bad certificate encoding";
    case Kind::bad_signature: return "bad certificate signature";
    case Kind::not_valid_yet: return "certificate not valid yet";
    case Kind::expired: return "certificate expired";
    case Kind::not_valid_for_name: return "certificate not valid for name";
    case Kind::other: break;
  }
  return text;
}

bool ServerName::is_valid_dns_name(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::string_view last_label;
  while (true) {
    // With no dot left, substr takes the rest, so the last label needs no separate case.
    const auto dot = text.find('.');
    const auto label = text.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    last_label = label;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // A name whose last label is all digits would read as an IPv4 address.
  return !std::all_of(last_label.begin(), last_label.end(),
                      [](char c) { return c >= '0' && c <= '9'; });
}

// A dotted-decimal address fails the name check on its all-digit last label and is then tried as
// an IP address; text that is neither gives nothing.
std::optional<ServerName> ServerName::parse(std::string_view text) {
  if (is_valid_dns_name(text)) return ServerName{std::string(text)};
  if (auto ip = platform::IpAddress::parse(text)) return ServerName{*ip};
  return std::nullopt;
}

std::string ServerName::to_string() const {
  if (is_dns()) return std::get<std::string>(value);
  return std::get<platform::IpAddress>(value).to_string();
}

std::string_view signature_scheme_name(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::ecdsa_secp384r1_sha384: return "ecdsa_secp384r1_sha384";
    case SignatureScheme::ecdsa_secp256r1_sha256: return "ecdsa_secp256r1_sha256";
    case SignatureScheme::ed25519: return "ed25519";
    case SignatureScheme::rsa_pss_rsae_sha512: return "rsa_pss_rsae_sha512";
    case SignatureScheme::rsa_pss_rsae_sha384: return "rsa_pss_rsae_sha384";
    case SignatureScheme::rsa_pss_rsae_sha256: return "rsa_pss_rsae_sha256";
    case SignatureScheme::rsa_pkcs1_sha512: return "rsa_pkcs1_sha512";
    case SignatureScheme::rsa_pkcs1_sha384: return "rsa_pkcs1_sha384";
    case SignatureScheme::rsa_pkcs1_sha256: return "rsa_pkcs1_sha256";
  }
  // A value outside the listed enumerators falls through to "unknown".
  return "unknown";
}

SupportedAlgorithms SupportedAlgorithms::defaults() {
  using enum SignatureScheme;
  // All nine schemes; schemes_text prints them in this order.
  return SupportedAlgorithms{{ecdsa_secp384r1_sha384, ecdsa_secp256r1_sha256, ed25519,
                              rsa_pss_rsae_sha512, rsa_pss_rsae_sha384, rsa_pss_rsae_sha256,
                              rsa_pkcs1_sha512, rsa_pkcs1_sha384, rsa_pkcs1_sha256}};
}

CertResult PinnedLeafVerifier::verify_server_cert(Der end_entity,
                                                  std::span<const Der> intermediates,
                                                  const ServerName& server_name, Der,
                                                  std::uint64_t now_unix_seconds) const {
  // The pin comes first so that an unexpected certificate is never even parsed.
  std::array<std::uint8_t, 32> digest{};
  // The digest covers the DER bytes exactly as received.
  SHA256(end_entity.data(), end_entity.size(), digest.data());
  if (digest != sha256_) {
    return std::unexpected(CertError::general("TLS leaf SHA-256 pin mismatch"));
  }

  const X509Ptr leaf = parse_der(end_entity);
  if (!leaf) return std::unexpected(bad_encoding());
  // With no intermediates the leaf must be self-signed and is checked against its own key;
  // otherwise only the first intermediate serves as issuer and any later ones are not looked at.
  const X509Ptr issuer = parse_der(intermediates.empty() ? end_entity : intermediates.front());
  if (!issuer) return std::unexpected(bad_encoding());

  // The key is borrowed from `issuer`; a key that cannot be read and a signature that does not
  // verify both end as bad_signature.
  EVP_PKEY* issuer_key = X509_get0_pubkey(issuer.get());
  const bool signed_ok = issuer_key != nullptr && X509_verify(leaf.get(), issuer_key) == 1;
  ERR_clear_error();
  if (!signed_ok) return std::unexpected(CertError{CertError::Kind::bad_signature, {}});

  // Only the leaf's dates are checked here, not the issuer's.
  const auto now = to_time(now_unix_seconds);
  if (!now) return std::unexpected(bad_encoding());
  if (auto valid = check_validity(leaf.get(), *now); !valid) return valid;

  if (!matches_name(leaf.get(), server_name)) {
    return std::unexpected(CertError{CertError::Kind::not_valid_for_name, {}});
  }
  return {};
}

// Prints the pin as 64 lowercase hex digits and the supported schemes by name.
std::string PinnedLeafVerifier::debug_string() const {
  return "PinnedLeafVerifier { sha256: " + hex(sha256_) +
         ", supported: " + schemes_text(supported_.schemes) + " }";
}

void RootCertStore::StoreFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }

// A failed X509_STORE_new leaves `store_` null; add then reports it as out of memory.
RootCertStore::RootCertStore() : store_(X509_STORE_new()) {}
RootCertStore::RootCertStore(RootCertStore&&) noexcept = default;
RootCertStore& RootCertStore::operator=(RootCertStore&&) noexcept = default;
RootCertStore::~RootCertStore() = default;

Result<void> RootCertStore::add(Der certificate) {
  if (!store_) return fail("out of memory creating the root certificate store");
  ERR_clear_error();
  const unsigned char* cursor = certificate.data();
  X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size())));
  if (!parsed) return fail(openssl_error_text("invalid trust anchor certificate"));
  // A duplicate is recognised by the reason of the newest queued error; that error is cleared and
  // `count_` still grows, as for a new anchor.
  if (X509_STORE_add_cert(store_.get(), parsed.get()) != 1) {
    // The same anchor twice is harmless.
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      return fail(openssl_error_text("cannot add trust anchor"));
    }
    ERR_clear_error();
  }
  ++count_;
  return {};
}

// An empty store is refused before any verifier exists, and the verifier is shared as const once
// built.
Result<std::shared_ptr<const WebPkiVerifier>> WebPkiVerifier::create(RootCertStore roots) {
  if (roots.empty()) return fail("no root trust anchors");
  return std::make_shared<const WebPkiVerifier>(std::move(roots));
}

CertResult WebPkiVerifier::verify_server_cert(Der end_entity, std::span<const Der> intermediates,
                                              const ServerName& server_name, Der,
                                              std::uint64_t now_unix_seconds) const {
  const X509Ptr leaf = parse_der(end_entity);
  if (!leaf) return std::unexpected(bad_encoding());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!untrusted) return std::unexpected(CertError::general("out of memory"));
  // Each intermediate is parsed strictly; release comes only after a successful push, because from
  // then on the stack frees it, while a failed push leaves it to `certificate`.
  for (const Der der : intermediates) {
    X509Ptr certificate = parse_der(der);
    if (!certificate) return std::unexpected(bad_encoding());
    if (sk_X509_push(untrusted.get(), certificate.get()) == 0) {
      return std::unexpected(CertError::general("out of memory"));
    }
    certificate.release();
  }
  const auto now = to_time(now_unix_seconds);
  if (!now) return std::unexpected(bad_encoding());

  // The context links leaf, untrusted pool and anchor store; all three must outlive
  // X509_verify_cert below.
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
  if (!context ||
      X509_STORE_CTX_init(context.get(), roots_.store_.get(), leaf.get(), untrusted.get()) != 1) {
    return std::unexpected(CertError::general(openssl_error_text("cannot start path building")));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  // Every certificate of the CA file is a trust anchor, self-signed or not. Validity is
  // checked below: both bounds inclusive, and an anchor's own dates do not count.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The chain is checked as fit for a TLS server.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  // 112 bits of security: no MD5 or SHA-1 signatures and no RSA key under 2048 bits in the
  // chain, as with the handshake's own signature algorithms.
  X509_VERIFY_PARAM_set_auth_level(param, 2);
  // The expected name goes into the parameters, so a mismatch fails X509_verify_cert with one of
  // the two mismatch codes mapped below.
  if (server_name.is_dns()) {
    const auto& dns = std::get<std::string>(server_name.value);
    X509_VERIFY_PARAM_set1_host(param, dns.data(), dns.size());
  } else {
    const auto& ip = std::get<platform::IpAddress>(server_name.value);
    X509_VERIFY_PARAM_set1_ip(param, ip.bytes.data(),
                              ip.family == platform::IpAddress::Family::v4 ? 4 : 16);
  }
  const int verified = X509_verify_cert(context.get());
  ERR_clear_error();
  if (verified == 1) {
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(context.get());
    // The built path runs from the leaf at index 0 to the anchor at the end.
    const int anchor = sk_X509_num(path) - 1;
    for (int i = 0; i <= anchor; ++i) {
      // The anchor's dates are skipped unless the path is the leaf alone, when the leaf is its own
      // anchor and must still be in date. Example: leaf, intermediate, root gives anchor 2, so
      // indices 0 and 1 are checked.
      if (i == anchor && i != 0) break;
      if (auto valid = check_validity(sk_X509_value(path, i), *now); !valid) return valid;
    }
    // The library takes a CA certificate as a server's own; the web PKI never does.
    if ((X509_get_extension_flags(leaf.get()) & EXFLAG_CA) != 0) {
      return std::unexpected(CertError::general("TLS certificate is a CA certificate"));
    }
    return {};
  }
  // Known failure codes map onto the same kinds the pinned verifier uses; any other code keeps the
  // library's text for it.
  const int code = X509_STORE_CTX_get_error(context.get());
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return std::unexpected(CertError{CertError::Kind::expired, {}});
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return std::unexpected(CertError{CertError::Kind::not_valid_yet, {}});
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return std::unexpected(CertError{CertError::Kind::bad_signature, {}});
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return std::unexpected(CertError{CertError::Kind::not_valid_for_name, {}});
    default:
      return std::unexpected(CertError::general(X509_verify_cert_error_string(code)));
  }
}

std::string WebPkiVerifier::debug_string() const {
  return "WebPkiVerifier { supported: " + schemes_text(supported_.schemes) + " }";
}

// The inner path verifier is built first, so an empty root store fails here too.
Result<TolvexCaVerifier> TolvexCaVerifier::create(RootCertStore roots) {
  auto inner = WebPkiVerifier::create(std::move(roots));
  if (!inner) return std::unexpected(inner.error());
  return TolvexCaVerifier(std::move(*inner));
}

// The name passed in is not used: the name to check comes from the leaf itself.
CertResult TolvexCaVerifier::verify_server_cert(Der end_entity,
                                                std::span<const Der> intermediates,
                                                const ServerName&, Der ocsp_response,
                                                std::uint64_t now_unix_seconds) const {
  const X509Ptr leaf = parse_der(end_entity);
  if (!leaf) return std::unexpected(bad_encoding());

  // X509_get_ext_d2i leaves `critical` at -1 when the extension is absent and sets -2 when it
  // appears more than once; it returns null then and also when the extension cannot be decoded.
  int critical = -1;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, &critical, nullptr)));
  ERR_clear_error();
  if (critical == -1) {
    return std::unexpected(
        CertError::general("TLS certificate has no DNS subject alternative name"));
  }
  // Unreadable, or given more than once.
  if (!names) return std::unexpected(bad_encoding());

  std::optional<std::string_view> chosen;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                static_cast<std::size_t>(ASN1_STRING_length(dns)));
    // The first DNS entry that ends with the suffix and has at least one character before it is
    // taken; a bare suffix and entries of other types are skipped.
    if (text.size() > receiver_dns_suffix.size() && text.ends_with(receiver_dns_suffix)) {
      chosen = text;
      break;
    }
  }
  if (!chosen) {
    return std::unexpected(CertError::general("TLS certificate DNS name must end with " +
                                              std::string(receiver_dns_suffix)));
  }
  // The chosen name must also pass ServerName's rules; one that does not is reported as
  // bad_encoding.
  const auto server_name = ServerName::parse(*chosen);
  if (!server_name) return std::unexpected(bad_encoding());
  // The inner verifier then checks the chain against the roots, the dates, the purpose and the
  // chosen name.
  return inner_->verify_server_cert(end_entity, intermediates, *server_name, ocsp_response,
                                    now_unix_seconds);
}

std::string TolvexCaVerifier::debug_string() const {
  // Nests the inner verifier's description inside this one's.
  return "TolvexCaVerifier { inner: " + inner_->debug_string() + " }";
}

}  // namespace webrtc_source
