// The two certificate checks on their own, with certificates made by tests/receiver/certs.py
// and the time given explicitly, so validity boundaries are exact seconds.
#include "src/webrtc_source/cert_verifier.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "src/webrtc_source/signaling.hpp"

namespace ws = webrtc_source;
using Kind = ws::CertError::Kind;

namespace {

// Bounds of the certificates that certs.py makes valid.
constexpr std::uint64_t valid_from = 1577836800;   // 2020-01-01T00:00:00Z
constexpr std::uint64_t valid_until = 2208988800;  // 2040-01-01T00:00:00Z
// The default check time lies strictly between valid_from and valid_until, so the generated
// certificates are in date unless a test passes its own time.
constexpr std::uint64_t now = 1800000000;

class CertVerifierTest : public testing::Test {
 protected:
  // Runs once for the whole suite: it makes a fresh directory, then runs certs.py with python3 in
  // a forked child, passing the directory and the DNS suffix. The child calls _exit(127) if execl
  // fails, so it never goes on into the test code. Setup fails unless the script exits normally
  // with status 0.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/cert-verifier-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string script = std::string(MYVORNEL_SOURCE_DIR) + "/tests/receiver/certs.py";
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/usr/bin/python3", "python3", script.c_str(), dir_.c_str(), "--suffix",
              RECEIVER_DNS_SUFFIX, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Deletes the directory and every generated file after the last test.
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Reads name.pem from the generated directory, expects exactly one certificate in it, and
  // returns its DER bytes.
  static std::vector<std::uint8_t> der(const std::string& name) {
    auto certificates = ws::read_pem_certificates(dir_ / (name + ".pem"));
    EXPECT_TRUE(certificates && certificates->size() == 1) << name;
    return certificates->front();
  }
  // Hashes the DER bytes, the form the pinned verifier compares against.
  static std::array<std::uint8_t, 32> sha256(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
  }
  // The pin is the leaf's own SHA-256, so pinning always matches that leaf, and the tests exercise
  // the checks that come after the pin.
  static ws::PinnedLeafVerifier pinned(const std::vector<std::uint8_t>& leaf) {
    return ws::PinnedLeafVerifier(ws::SupportedAlgorithms::defaults(), sha256(leaf));
  }
  // The only trust anchor is the named certificate, "ca" by default; adding it is expected to
  // succeed.
  static ws::TolvexCaVerifier ca_verifier(const std::string& anchor = "ca") {
    ws::RootCertStore roots;
    EXPECT_TRUE(roots.add(der(anchor)));
    return std::move(ws::TolvexCaVerifier::create(std::move(roots)).value());
  }
  static ws::ServerName name(const char* text) { return ws::ServerName::parse(text).value(); }

  static ws::CertResult verify(const ws::ServerCertVerifier& verifier, const std::string& leaf,
                               std::vector<std::string> sent = {},
                               const char* server = "127.0.0.1", std::uint64_t at = now) {
    std::vector<std::vector<std::uint8_t>> ders;
    for (const auto& item : sent) ders.push_back(der(item));
    std::vector<ws::Der> intermediates(ders.begin(), ders.end());
    return verifier.verify_server_cert(der(leaf), intermediates, name(server), {}, at);
  }

  static std::filesystem::path dir_;
};

std::filesystem::path CertVerifierTest::dir_;

// Gives nullopt for acceptance and the error kind otherwise, so a single EXPECT_EQ can check the
// exact failure kind.
std::optional<Kind> kind_of(const ws::CertResult& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

// Gives "accepted" or the error's text, for tests that check the message.
std::string outcome(const ws::CertResult& result) {
  return result ? "accepted" : result.error().to_string();
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate valid from `valid_from` to `valid_until`: a CA when `san` is null, else a
// server leaf with that subject alternative name. Self-signed without an issuer.
CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                         EVP_PKEY* issuer_key, const EVP_MD* digest, const char* san) {
  // Builds a version 3 certificate (the field value 2 means v3) with serial 2 and the same
  // validity bounds as certs.py. The issuer name and the signing key are the issuer's when one is
  // given, otherwise the certificate's own.
  CertPtr certificate(X509_new(), &X509_free);
  X509* x = certificate.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 2);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(valid_from));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(valid_until));
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(issuer != nullptr ? issuer : x));
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  // A null san makes a CA, with CA:TRUE and certificate-signing key usage; otherwise it makes a
  // server leaf. The SAN entry is null for a CA, and the loop skips it.
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, san != nullptr ? "critical,CA:FALSE" : "critical,CA:TRUE"},
      {NID_key_usage, san != nullptr ? "critical,digitalSignature,keyEncipherment"
                                     : "critical,keyCertSign,cRLSign"},
      {NID_subject_alt_name, san}};
  for (const auto& [nid, value] : extensions) {
    if (value == nullptr) continue;
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    EXPECT_NE(extension, nullptr) << value;
    X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // The caller's digest is used for the signature, which lets a test produce a SHA-1-signed leaf.
  EXPECT_GT(X509_sign(x, issuer_key != nullptr ? issuer_key : key, digest), 0);
  return certificate;
}

std::vector<std::uint8_t> der_of(X509* certificate) {
  unsigned char* bytes = nullptr;
  const int size = i2d_X509(certificate, &bytes);
  // A negative size from i2d_X509 is clamped to zero, which gives an empty vector.
  std::vector<std::uint8_t> der(bytes, bytes + std::max(size, 0));
  OPENSSL_free(bytes);
  return der;
}

}  // namespace

// The pin is compared before any parsing: garbage bytes under the wrong pin fail as a pin
// mismatch, while the same bytes under their own pin get as far as decoding and fail as
// bad_encoding.
TEST_F(CertVerifierTest, PinComesBeforeParsing) {
  auto leaf = der("pin_leaf");
  auto pin = sha256(leaf);
  // Flipping the low bit of the last byte makes the pin differ from the real hash in a single bit.
  pin[31] ^= 1;
  const ws::PinnedLeafVerifier off_by_one(ws::SupportedAlgorithms::defaults(), pin);
  auto refused = off_by_one.verify_server_cert(leaf, {}, name("127.0.0.1"), {}, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "TLS leaf SHA-256 pin mismatch");

  // Garbage with the wrong pin is a pin mismatch; with its own pin, bad encoding.
  const std::vector<std::uint8_t> garbage{0x30, 0x03, 0x01, 0x02, 0x03};
  EXPECT_EQ(off_by_one.verify_server_cert(garbage, {}, name("127.0.0.1"), {}, now).error().text,
            "TLS leaf SHA-256 pin mismatch");
  EXPECT_EQ(kind_of(pinned(garbage).verify_server_cert(garbage, {}, name("127.0.0.1"), {}, now)),
            Kind::bad_encoding);
}

// Both bounds are accepted and one second outside either is refused, so validity is inclusive at
// each end; a time of 1 << 63 is refused as bad_encoding rather than as expired.
TEST_F(CertVerifierTest, PinnedValidityBoundsAreInclusive) {
  const auto verifier = pinned(der("pin_leaf"));
  EXPECT_TRUE(verify(verifier, "pin_leaf", {}, "127.0.0.1", valid_until));
  EXPECT_EQ(kind_of(verify(verifier, "pin_leaf", {}, "127.0.0.1", valid_until + 1)), Kind::expired);
  EXPECT_TRUE(verify(verifier, "pin_leaf", {}, "127.0.0.1", valid_from));
  EXPECT_EQ(kind_of(verify(verifier, "pin_leaf", {}, "127.0.0.1", valid_from - 1)),
            Kind::not_valid_yet);
  EXPECT_EQ(kind_of(verify(verifier, "pin_leaf", {}, "127.0.0.1", std::uint64_t{1} << 63)),
            Kind::bad_encoding);
  EXPECT_EQ(kind_of(verify(pinned(der("pin_expired")), "pin_expired")), Kind::expired);
}

// A self-signed pinned leaf needs nothing sent. A leaf issued by an intermediate passes only when
// that intermediate is the first one sent.
TEST_F(CertVerifierTest, PinnedIssuerIsTheFirstSentOrItself) {
  EXPECT_TRUE(verify(pinned(der("pin_leaf")), "pin_leaf"));
  EXPECT_TRUE(verify(pinned(der("pin_via_intermediates")), "pin_via_intermediates",
                     {"intermediate", "intermediate2"}));
  // Only the first is looked at, even when the real issuer comes second.
  EXPECT_EQ(kind_of(verify(pinned(der("pin_wrong_first")), "pin_wrong_first",
                           {"intermediate2", "intermediate"})),
            Kind::bad_signature);
  // Sent alone, a certificate that is not self-signed fails against its own key.
  EXPECT_EQ(kind_of(verify(pinned(der("pin_via_intermediates")), "pin_via_intermediates")),
            Kind::bad_signature);
}

TEST_F(CertVerifierTest, PinnedNameRule) {
  const std::string dns = std::string("receiver") + RECEIVER_DNS_SUFFIX;
  const auto leaf = pinned(der("pin_leaf"));
  EXPECT_TRUE(verify(leaf, "pin_leaf", {}, "::1"));
  EXPECT_TRUE(verify(leaf, "pin_leaf", {}, dns.c_str()));
  EXPECT_EQ(kind_of(verify(leaf, "pin_leaf", {}, "10.0.0.1")), Kind::not_valid_for_name);
  EXPECT_EQ(kind_of(verify(leaf, "pin_leaf", {}, "other.example")), Kind::not_valid_for_name);
  const auto dns_only = pinned(der("pin_dns_only"));
  EXPECT_EQ(kind_of(verify(dns_only, "pin_dns_only")), Kind::not_valid_for_name);
  EXPECT_TRUE(verify(dns_only, "pin_dns_only", {}, dns.c_str()));
}

TEST_F(CertVerifierTest, CaChainAndSuffixRule) {
  const auto verifier = ca_verifier();
  const std::string must_end = std::string("TLS certificate DNS name must end with ") +
                               RECEIVER_DNS_SUFFIX;
  // The dialled address plays no part.
  EXPECT_TRUE(verify(verifier, "ca_leaf", {}, "10.9.8.7"));
  EXPECT_TRUE(verify(verifier, "ca_leaf", {}, "unrelated.example"));
  EXPECT_TRUE(verify(verifier, "ca_leaf_via_intermediate", {"intermediate"}));
  // Without its intermediate, the leaf cannot be chained to the root.
  EXPECT_FALSE(verify(verifier, "ca_leaf_via_intermediate"));
  // First name has the suffix in upper case; the second, exact one is verified.
  EXPECT_TRUE(verify(verifier, "ca_second_name"));
  EXPECT_TRUE(verify(verifier, "ca_one_more"));
  // A name equal to the suffix, or a certificate with only IP names, fails with the suffix
  // message.
  EXPECT_EQ(verify(verifier, "ca_equal_suffix").error().text, must_end);
  EXPECT_EQ(verify(verifier, "ca_ip_only").error().text, must_end);
  EXPECT_EQ(verify(verifier, "ca_no_san").error().text,
            "TLS certificate has no DNS subject alternative name");
  EXPECT_EQ(kind_of(verify(verifier, "ca_expired")), Kind::expired);
  // The CA path uses the same inclusive end bound as the pinned path.
  EXPECT_TRUE(verify(verifier, "ca_leaf", {}, "127.0.0.1", valid_until));
  EXPECT_EQ(kind_of(verify(verifier, "ca_leaf", {}, "127.0.0.1", valid_until + 1)), Kind::expired);
  // other_ca_leaf chains to a root that is not in the store, and the refusal carries the chain
  // builder's text.
  auto other = verify(verifier, "other_ca_leaf");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "unable to get local issuer certificate");
  // An intermediate in the CA file is an anchor of its own.
  EXPECT_TRUE(verify(ca_verifier("intermediate"), "ca_leaf_via_intermediate"));
}

// Checks the rest of the CA path: the start of validity is inclusive, an intermediate's own expiry
// counts, and a client-purpose leaf, a leading wildcard name and a leaf that is a CA are refused.
TEST_F(CertVerifierTest, CaRefusalsOfTheWebPkiCheck) {
  const auto verifier = ca_verifier();
  constexpr std::uint64_t not_before_2039 = 2177452800;  // 2039-01-01T00:00:00Z
  constexpr std::uint64_t in_2020 = 1600000000;          // within the expired intermediate
  EXPECT_TRUE(verify(verifier, "ca_not_yet", {}, "127.0.0.1", not_before_2039));
  EXPECT_EQ(kind_of(verify(verifier, "ca_not_yet", {}, "127.0.0.1", not_before_2039 - 1)),
            Kind::not_valid_yet);
  // The intermediate's own period counts, not only the leaf's.
  EXPECT_TRUE(verify(verifier, "ca_via_expired_intermediate", {"expired_intermediate"},
                     "127.0.0.1", in_2020));
  EXPECT_EQ(kind_of(verify(verifier, "ca_via_expired_intermediate", {"expired_intermediate"})),
            Kind::expired);
  EXPECT_EQ(outcome(verify(verifier, "ca_client_purpose")), "unsuitable certificate purpose");
  // A wildcard is no usable name, and the good name after it is not tried.
  EXPECT_EQ(kind_of(verify(verifier, "ca_wildcard_first")), Kind::bad_encoding);
  EXPECT_EQ(outcome(verify(verifier, "ca_leaf_is_ca")), "TLS certificate is a CA certificate");
}

// The chain is checked with the handshake's signature algorithms only: a CA that signed with
// SHA-1, or a leaf with a 1024-bit RSA key, is refused whatever the CA file holds.
TEST_F(CertVerifierTest, CaChainRefusesWeakSignaturesAndKeys) {
  // The CA and the accepted leaf use P-256 keys; the rejected key case is a 1024-bit RSA leaf.
  KeyPtr ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  KeyPtr ec_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  KeyPtr small_rsa_key(EVP_RSA_gen(1024), &EVP_PKEY_free);
  // The self-signed CA, signed with SHA-256, is the only root in the store.
  const auto ca = make_certificate(ca_key.get(), "weak test CA", nullptr, nullptr, EVP_sha256(),
                                   nullptr);
  ws::RootCertStore roots;
  ASSERT_TRUE(roots.add(der_of(ca.get())));
  const auto verifier = ws::TolvexCaVerifier::create(std::move(roots)).value();
  const std::string san = std::string("DNS:receiver") + RECEIVER_DNS_SUFFIX;
  struct Case {
    const char* what;
    EVP_PKEY* key;
    const EVP_MD* digest;
    bool accepted;
  };
  // Each leaf is signed by the CA key with the case's digest; only the ECDSA leaf signed with
  // SHA-256 is expected to pass.
  for (const Case& c : {Case{"ECDSA leaf, SHA-256", ec_key.get(), EVP_sha256(), true},
                        Case{"ECDSA leaf, SHA-1", ec_key.get(), EVP_sha1(), false},
                        Case{"RSA-1024 leaf, SHA-256", small_rsa_key.get(), EVP_sha256(), false}}) {
    const auto leaf =
        make_certificate(c.key, "receiver", ca.get(), ca_key.get(), c.digest, san.c_str());
    const auto result =
        verifier.verify_server_cert(der_of(leaf.get()), {}, name("127.0.0.1"), {}, now);
    EXPECT_EQ(result.has_value(), c.accepted) << c.what;
  }
}

// create refuses an empty root store, and add refuses bytes that are not a certificate. The debug
// text of a pinned verifier contains the pin and the algorithm list; that of a CA verifier
// contains "inner: ".
TEST_F(CertVerifierTest, ConstructionAndDebugRendering) {
  EXPECT_FALSE(ws::TolvexCaVerifier::create(ws::RootCertStore{}));
  ws::RootCertStore roots;
  EXPECT_FALSE(roots.add(std::vector<std::uint8_t>{1, 2, 3}));
  const auto pin_text = pinned(der("pin_leaf")).debug_string();
  EXPECT_NE(pin_text.find("sha256: "), std::string::npos);
  EXPECT_NE(pin_text.find("supported: [ecdsa_secp384r1_sha384, ecdsa_secp256r1_sha256, ed25519,"),
            std::string::npos);
  EXPECT_NE(ca_verifier().debug_string().find("inner: "), std::string::npos);
}

// Names that form a valid DNS name, underscores and a trailing dot included, parse as DNS; IPv4
// and IPv6 literals parse as addresses. Empty text, a space, a leading hyphen, an empty label,
// "1.2.3" and a slash are all rejected.
TEST(ServerName, DnsThenIp) {
  EXPECT_TRUE(ws::ServerName::parse("receiver.tolvex.local")->is_dns());
  EXPECT_TRUE(ws::ServerName::parse("under_score.local.")->is_dns());
  EXPECT_FALSE(ws::ServerName::parse("127.0.0.1")->is_dns());
  EXPECT_FALSE(ws::ServerName::parse("::1")->is_dns());
  for (const char* bad : {"", "bad name", "-x.local", "a..b", "1.2.3", "x/y"}) {
    EXPECT_FALSE(ws::ServerName::parse(bad)) << bad;
  }
}
