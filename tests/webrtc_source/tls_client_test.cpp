/*
 * Builds a TLS client configuration around a pinned-leaf verifier with the default algorithms,
 * then checks what it set on the OpenSSL context: the exact order of the cipher list, a protocol
 * range of TLS 1.2 to 1.3, and peer verification.
 */
#include "src/webrtc_source/tls_client.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace ws = webrtc_source;

TEST(TlsClientConfig, SuitesAndVersionsInTheirOrder) {
  auto verifier = std::make_shared<const ws::PinnedLeafVerifier>(
      ws::SupportedAlgorithms::defaults(), std::array<std::uint8_t, 32>{});
  auto config = ws::TlsClientConfig::create(verifier);
  ASSERT_TRUE(config) << config.error().message;
  std::vector<std::string> names;
  // The context's list holds the TLS 1.3 suites ahead of the TLS 1.2 ones. The expected order is
  // therefore the three 1.3 suites, then ECDSA before RSA, each group as AES-256, AES-128,
  // ChaCha20.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(config->context());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    names.emplace_back(SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                       "TLS_CHACHA20_POLY1305_SHA256",
                       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                       "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                       "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                       "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(config->context()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(config->context()), TLS1_3_VERSION);
  // The mode must be SSL_VERIFY_PEER alone, with no extra flag bits.
  EXPECT_EQ(SSL_CTX_get_verify_mode(config->context()), SSL_VERIFY_PEER);
}
