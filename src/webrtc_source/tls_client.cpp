/*
 * Provides the TLS layer for signaling on OpenSSL. `TlsClientConfig::create` builds a client
 * context limited to TLS 1.2 and 1.3, with fixed suites and groups and the verifier's signature
 * schemes. `TlsSignalIo::open` starts one session over a `TcpStream` through a custom BIO whose
 * data is the session's `Link`. The `Link` also holds the server name, the verifier and the last
 * stream error, end of stream or certificate refusal. `failure` turns what the `Link` recorded
 * into an `IoError`.
 */
#include "src/webrtc_source/tls_client.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <vector>

#include "src/webrtc_source/openssl_error.hpp"

namespace webrtc_source {
namespace {

using platform::IoError;

constexpr const char* cipher_suites_tls13 =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* cipher_suites_tls12 =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* groups = "X25519:P-256:P-384";

TlsSignalIo::Link* link_of(BIO* bio) { return static_cast<TlsSignalIo::Link*>(BIO_get_data(bio)); }

// `write_all` either sends every byte or fails, so success reports the full size. On failure the
// `IoError` is kept in the link for `failure`, and 0 tells OpenSSL the write failed.
int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* link = link_of(bio);
  auto result = link->stream.write_all(std::as_bytes(std::span(data, size)));
  if (!result) {
    link->io_error = result.error();
    return 0;
  }
  *written = size;
  return 1;
}

// A zero-byte read means the peer closed the TCP stream. It is recorded as `eof` and reported to
// OpenSSL as a failed read.
int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* link = link_of(bio);
  auto result = link->stream.read(std::as_writable_bytes(std::span(data, size)));
  if (!result) {
    link->io_error = result.error();
    return 0;
  }
  if (*result == 0) {
    link->eof = true;
    return 0;
  }
  *read = *result;
  return 1;
}

// Writes go straight to the stream, so a flush has nothing to do. Other commands answer 0.
long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return link_of(bio)->eof ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// One method table for the process; BIO_METHOD is immutable once built.
const BIO_METHOD* tcp_bio_method() {
  // The method table is built on first use, once per process under the rules for function-local
  // statics. It is null if OpenSSL could not allocate it, and `open` checks for that.
  static BIO_METHOD* method = [] {
    BIO_METHOD* built =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "myvornel signaling tcp");
    if (built != nullptr) {
      BIO_meth_set_write_ex(built, bio_write);
      BIO_meth_set_read_ex(built, bio_read);
      BIO_meth_set_ctrl(built, bio_ctrl);
      BIO_meth_set_create(built, bio_create);
    }
    return built;
  }();
  return method;
}

// Gives the handshake an X509 code that matches the verifier's reason. `other` falls back to
// application verification.
int x509_error_for(const CertError& error) {
  switch (error.kind) {
    case CertError::Kind::bad_encoding: return X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY;
    case CertError::Kind::bad_signature: return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case CertError::Kind::not_valid_yet: return X509_V_ERR_CERT_NOT_YET_VALID;
    case CertError::Kind::expired: return X509_V_ERR_CERT_HAS_EXPIRED;
    case CertError::Kind::not_valid_for_name: return X509_V_ERR_HOSTNAME_MISMATCH;
    case CertError::Kind::other: break;
  }
  return X509_V_ERR_APPLICATION_VERIFICATION;
}

// The first call only measures the encoding. The second writes it and advances `cursor`. A
// certificate that cannot be encoded becomes an empty vector.
std::vector<std::uint8_t> der_of(X509* certificate) {
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* cursor = der.data();
  i2d_X509(certificate, &cursor);
  return der;
}

// Runs in place of the library's chain check; the whole decision is the verifier's.
int verify_certificate(X509_STORE_CTX* store_context, void*) {
  // The SSL object is found through the store context and the `Link` through the app data set in
  // `open`. If either is missing, the certificate is refused.
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* link = ssl != nullptr ? static_cast<TlsSignalIo::Link*>(SSL_get_app_data(ssl)) : nullptr;
  if (link == nullptr) {
    X509_STORE_CTX_set_error(store_context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store_context);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_context);
  const std::vector<std::uint8_t> leaf_der =
      leaf != nullptr ? der_of(leaf) : std::vector<std::uint8_t>{};
  std::vector<std::vector<std::uint8_t>> intermediate_ders;
  // The server's chain as received; the library puts the leaf itself first.
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* certificate = sk_X509_value(sent, i);
    // The leaf is skipped only as the first entry, so a chain of the leaf plus two CA certificates
    // gives two intermediates.
    if (i == 0 && certificate == leaf) continue;
    intermediate_ders.push_back(der_of(certificate));
  }
  std::vector<Der> intermediates(intermediate_ders.begin(), intermediate_ders.end());

  // Seconds since the Unix epoch, clamped to 0 for a clock set before it.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::uint64_t now = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);

  auto verdict = link->verifier->verify_server_cert(leaf_der, intermediates, link->server_name,
                                                    {}, now);
  if (verdict) return 1;
  X509_STORE_CTX_set_error(store_context, x509_error_for(verdict.error()));
  // The verifier's error is kept in the link so that `failure` reports it instead of OpenSSL's
  // handshake error.
  link->refusal = std::move(verdict.error());
  return 0;
}

// Joins the scheme names with ':', so the client offers only schemes the verifier can check.
std::string sigalgs_list(const ServerCertVerifier& verifier) {
  std::string list;
  for (const auto scheme : verifier.supported_verify_schemes()) {
    if (!list.empty()) list += ':';
    list += signature_scheme_name(scheme);
  }
  return list;
}

}  // namespace

void TlsClientConfig::ContextFree::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
void TlsSignalIo::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

Result<TlsClientConfig> TlsClientConfig::create(
    std::shared_ptr<const ServerCertVerifier> verifier) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
  if (!context) return fail(openssl_error_text("cannot create TLS context"));
  SSL_CTX* ctx = context.get();
  const std::string sigalgs = sigalgs_list(*verifier);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, cipher_suites_tls13) != 1 ||
      SSL_CTX_set_cipher_list(ctx, cipher_suites_tls12) != 1 ||
      SSL_CTX_set1_groups_list(ctx, groups) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, sigalgs.c_str()) != 1) {
    return fail(openssl_error_text("cannot configure TLS context"));
  }
  // With SSL_VERIFY_PEER, a refusal from the callback aborts the handshake. The callback replaces
  // the library's own chain check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, nullptr);
  return TlsClientConfig(std::move(context), std::move(verifier));
}

Result<std::unique_ptr<TlsSignalIo>> TlsSignalIo::open(const TlsClientConfig& config,
                                                       platform::TcpStream stream,
                                                       ServerName server_name) {
  ERR_clear_error();
  auto io = std::make_unique<TlsSignalIo>(Key{});
  // The link stores a pointer to the config's verifier, so `config` must outlive the session.
  io->link_ = std::make_unique<Link>(Link{std::move(stream), std::move(server_name),
                                          &config.verifier(), std::nullopt, std::nullopt, false});
  io->ssl_.reset(SSL_new(config.context()));
  const BIO_METHOD* method = tcp_bio_method();
  if (!io->ssl_ || method == nullptr) return fail(openssl_error_text("cannot create TLS session"));
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return fail(openssl_error_text("cannot create TLS session"));
  // The BIO data and the SSL app data both point at the link that `io` owns, so the BIO callbacks
  // and `verify_certificate` share its state.
  BIO_set_data(bio, io->link_.get());
  SSL_set_bio(io->ssl_.get(), bio, bio);
  SSL_set_app_data(io->ssl_.get(), io->link_.get());
  SSL_set_connect_state(io->ssl_.get());
  // Server name indication is sent only for DNS names. An IP server name is still passed to the
  // verifier.
  if (io->link_->server_name.is_dns()) {
    const auto& name = std::get<std::string>(io->link_->server_name.value);
    if (SSL_set_tlsext_host_name(io->ssl_.get(), name.c_str()) != 1) {
      return fail(openssl_error_text("cannot set TLS server name"));
    }
  }
  // No handshake has run yet. The connect state makes the first read or write perform it.
  return io;
}

TlsSignalIo::~TlsSignalIo() = default;

// The causes are ranked in order. A certificate refusal comes first, since it also leaves OpenSSL
// errors. Then come a stream error, then a missing close_notify, and finally OpenSSL's own text.
platform::IoError TlsSignalIo::failure(int result) {
  const int code = SSL_get_error(ssl_.get(), result);
  if (link_->refusal) {
    ERR_clear_error();
    return IoError{IoError::Kind::other,
                   "invalid peer certificate: " + link_->refusal->to_string()};
  }
  if (link_->io_error) {
    ERR_clear_error();
    return *link_->io_error;
  }
  if (link_->eof || (code == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) ==
                                                  SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    ERR_clear_error();
    return IoError{IoError::Kind::unexpected_eof,
                   "peer closed connection without sending TLS close_notify"};
  }
  return IoError{IoError::Kind::other, openssl_error_text("TLS failure")};
}

platform::IoResult<std::size_t> TlsSignalIo::read(std::span<std::byte> buffer) {
  ERR_clear_error();
  // An I/O error left by an earlier call is dropped so that `failure` reports only this call's
  // error.
  link_->io_error.reset();
  std::size_t got = 0;
  const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
  if (result == 1) return got;
  if (SSL_get_error(ssl_.get(), result) == SSL_ERROR_ZERO_RETURN) return 0;
  return std::unexpected(failure(result));
}

platform::IoResult<void> TlsSignalIo::write_all(std::span<const std::byte> bytes) {
  ERR_clear_error();
  link_->io_error.reset();
  // The loop handles OpenSSL accepting only part of the span. An empty span returns at once.
  while (!bytes.empty()) {
    std::size_t written = 0;
    const int result = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
    if (result != 1) return std::unexpected(failure(result));
    bytes = bytes.subspan(written);
  }
  return {};
}

}  // namespace webrtc_source
