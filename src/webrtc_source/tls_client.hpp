#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/tcp.hpp"
#include "src/error.hpp"
#include "src/webrtc_source/cert_verifier.hpp"
#include "src/webrtc_source/signal_io.hpp"

namespace webrtc_source {

// The client side of a signaling TLS connection: TLS 1.3 and 1.2, the fixed cipher suites,
// groups and signature schemes, no client certificate, and `verifier` in place of the
// library's own certificate check.
class TlsClientConfig {
 public:
  static Result<TlsClientConfig> create(std::shared_ptr<const ServerCertVerifier> verifier);

  SSL_CTX* context() const { return context_.get(); }
  const ServerCertVerifier& verifier() const { return *verifier_; }

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const;
  };
  TlsClientConfig(std::unique_ptr<SSL_CTX, ContextFree> context,
                  std::shared_ptr<const ServerCertVerifier> verifier)
      : context_(std::move(context)), verifier_(std::move(verifier)) {}

  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::shared_ptr<const ServerCertVerifier> verifier_;
};

// A TLS client session over a TCP stream. The handshake runs inside the first write; a
// refused certificate fails that write with "invalid peer certificate: " and the reason.
class TlsSignalIo final : public SignalIo {
 public:
  static Result<std::unique_ptr<TlsSignalIo>> open(const TlsClientConfig& config,
                                                   platform::TcpStream stream,
                                                   ServerName server_name);
  // Only `open` can make the key; the constructor is public for std::make_unique.
  class Key {
    friend class TlsSignalIo;
    Key() = default;
  };
  explicit TlsSignalIo(Key) {}
  ~TlsSignalIo() override;

  platform::IoResult<std::size_t> read(std::span<std::byte> buffer) override;
  platform::IoResult<void> write_all(std::span<const std::byte> bytes) override;

  // Connection state reached from the library's callbacks.
  struct Link {
    platform::TcpStream stream;
    ServerName server_name;
    const ServerCertVerifier* verifier = nullptr;
    std::optional<platform::IoError> io_error;
    std::optional<CertError> refusal;
    bool eof = false;
  };

 private:
  struct SslFree {
    void operator()(SSL* ssl) const;
  };
  platform::IoError failure(int result);

  std::unique_ptr<Link> link_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace webrtc_source
