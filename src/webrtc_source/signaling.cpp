/*
 * Sends the signaling calls to a receiver. Each call builds a compact JSON body, opens a fresh TCP
 * connection, wraps it in TLS or leaves it plain according to the endpoint, writes one HTTP/1.1
 * POST and reads the reply until the stream ends. The typed calls go through `call`, which turns
 * any status other than 200 into an error and otherwise hands the body to a reply reader.
 * `post_stop` returns any status. CA certificates come from a bounded PEM file and are converted
 * to DER with OpenSSL.
 */
#include "src/webrtc_source/signaling.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/fd.hpp"
#include "platform/tcp.hpp"
#include "src/webrtc_source/cert_verifier.hpp"
#include "src/webrtc_source/signal_io.hpp"
#include "src/webrtc_source/tls_client.hpp"
#include "src/webrtc_source/unicode_text.hpp"

namespace webrtc_source {
namespace {

using platform::IoError;

// Whole seconds are shown as seconds and anything else in milliseconds: 15000 ms gives "15
// seconds", while 1500 ms gives "1500 milliseconds".
std::string seconds_text(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " seconds";
  return std::to_string(count) + " milliseconds";
}

// A deadline overrun is reported against the whole-call budget in `limits.total`. Every other I/O
// error keeps its own message, and neither carries an HTTP status.
Error io_failure(const IoError& error, const CallLimits& limits) {
  if (error.kind == IoError::Kind::deadline_exceeded) {
    return Error{"signaling call did not finish within " + seconds_text(limits.total),
                 std::nullopt};
  }
  return Error{error.message, std::nullopt};
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// `ordered_json` keeps members in the order given, which the request-body functions rely on for
// their exact text. `dump` with its default handler throws on a string that is not valid UTF-8, so
// that case becomes a failure here instead of an exception.
Result<std::string> compact_object(
    std::initializer_list<std::pair<const char*, std::string_view>> members) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : members) object[name] = std::string(value);
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("signaling request text is not valid UTF-8");
  }
}

// What step 2 of a call chose: a TLS configuration and its mode, or plain TCP.
struct Transport {
  std::optional<TlsClientConfig> tls;
  // Names the kind of verification for the `tls_verified` status line.
  std::string_view mode;
};

// A pin is checked first, so an endpoint with both a pin and a CA file uses only the pin. Every
// certificate in the CA file must enter the root store, so one bad certificate fails the whole
// choice. Without TLS settings only a loopback destination is allowed.
Result<Transport> choose_transport(const SignalEndpoint& endpoint) {
  if (endpoint.tls_leaf_sha256) {
    auto verifier = std::make_shared<const PinnedLeafVerifier>(SupportedAlgorithms::defaults(),
                                                               *endpoint.tls_leaf_sha256);
    auto config = TlsClientConfig::create(std::move(verifier));
    if (!config) return std::unexpected(config.error());
    return Transport{std::move(*config), "leaf_sha256_pin"};
  }
  if (endpoint.tls_ca) {
    auto certificates = read_pem_certificates(*endpoint.tls_ca);
    if (!certificates) return std::unexpected(certificates.error());
    if (certificates->empty()) return fail("TLS CA PEM contains no certificate");
    RootCertStore roots;
    for (const auto& der : *certificates) {
      if (auto added = roots.add(der); !added) return std::unexpected(added.error());
    }
    auto verifier = TolvexCaVerifier::create(std::move(roots));
    if (!verifier) return std::unexpected(verifier.error());
    auto config =
        TlsClientConfig::create(std::make_shared<const TolvexCaVerifier>(std::move(*verifier)));
    if (!config) return std::unexpected(config.error());
    return Transport{std::move(*config), "ca"};
  }
  if (endpoint.destination.ip.is_loopback()) return Transport{std::nullopt, {}};
  return fail("LAN signaling requires --tls-leaf-sha256 HEX");
}

// A body that failed to build is reported before any connection is opened. `read` parses only the
// body of a 200 reply.
template <class Record>
Result<Record> call(const SignalEndpoint& endpoint, std::string_view path,
                    const Result<std::string>& body, Result<Record> (*read)(std::string_view),
                    const auto& refusal) {
  if (!body) return std::unexpected(body.error());
  auto reply = post_json(endpoint, path, *body);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(refusal(reply->status));
  return read(reply->body);
}

// The lambda keeps only a view of `context`, so that text must outlive the call. The callers pass
// the namespace-level constants.
auto http_refusal(std::string_view context) {
  return [context](std::uint16_t status) {
    return Error::http_status(std::string(context), status);
  };
}

}  // namespace

Result<std::vector<std::vector<std::uint8_t>>> read_pem_certificates(
    const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO given as the file cannot hold the open up; it is refused below.
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return fail(platform::error_text(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(platform::error_text(errno));
  // Directories, devices and FIFOs are refused here, before any byte is read.
  if (!S_ISREG(status.st_mode)) return fail("TLS CA file is not a regular file");
  std::string text;
  std::array<std::byte, 8192> buffer;
  for (;;) {
    auto got = platform::read_some(file.get(), buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    // Checked while reading: the file may grow after the check above.
    if (text.size() + *got > max_ca_file_bytes) {
      return fail("TLS CA file larger than " + std::to_string(max_ca_file_bytes) + " bytes");
    }
    text.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }

  // The size bound above keeps the length well within `int`. The memory BIO reads `text` in place,
  // so `text` must stay alive while the BIO is used.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return fail("out of memory reading the CA file");
  std::vector<std::vector<std::uint8_t>> certificates;
  // The error queue is cleared so that, after a failed read, it holds only what `PEM_read_bio`
  // left.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // `PEM_read_bio` fails both at the normal end of the text and on a damaged section. The end is
    // recognised by the "no start line" reason. A file without any PEM section ends the same way
    // and yields an empty list.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      // Any other error ends the read with OpenSSL's text for it, and the certificates already
      // found are dropped.
      char message[256];
      ERR_error_string_n(code, message, sizeof message);
      ERR_clear_error();
      return fail(message);
    }
    // Sections of other types, such as a private key, are skipped. All three buffers are freed for
    // every section.
    if (std::strcmp(name, "CERTIFICATE") == 0) certificates.emplace_back(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return certificates;
}

Result<HttpReply> post_json(const SignalEndpoint& endpoint, std::string_view path,
                            std::string_view body, const CallLimits& limits) {
  // The deadline is fixed before connecting, so the time spent connecting counts against
  // `limits.total`.
  const auto deadline = platform::TcpStream::Clock::now() + limits.total;
  auto stream =
      platform::TcpStream::connect(endpoint.destination, limits.connect_timeout, deadline);
  if (!stream) return std::unexpected(io_failure(stream.error(), limits));
  stream->set_read_timeout(limits.read_timeout);
  stream->set_write_timeout(limits.write_timeout);

  // The connection comes first so that an unreachable receiver reports that, whatever the
  // configuration.
  auto transport = choose_transport(endpoint);
  if (!transport) return std::unexpected(transport.error());

  std::unique_ptr<SignalIo> io;
  if (transport->tls) {
    // By default the certificate is checked against the destination IP. `tls_server_name` replaces
    // it with a DNS name, and a name that cannot be parsed fails the call.
    ServerName server_name{endpoint.destination.ip};
    if (endpoint.tls_server_name) {
      auto parsed = ServerName::parse(*endpoint.tls_server_name);
      if (!parsed) return fail("invalid dns name");
      server_name = std::move(*parsed);
    }
    // `io` keeps a pointer to the verifier inside `transport->tls`, so `transport` must outlive
    // `io`.
    auto tls = TlsSignalIo::open(*transport->tls, std::move(*stream), std::move(server_name));
    if (!tls) return std::unexpected(tls.error());
    io = std::move(*tls);
  } else {
    io = std::make_unique<PlainSignalIo>(std::move(*stream));
  }

  // `Connection: close` lets the end of the stream mark the end of the reply, so no length is
  // parsed while reading.
  const std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " +
                           endpoint.destination.to_string() +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (auto written = io->write_text(head); !written) {
    return std::unexpected(io_failure(written.error(), limits));
  }
  if (auto written = io->write_text(body); !written) {
    return std::unexpected(io_failure(written.error(), limits));
  }

  std::string reply;
  std::array<std::byte, 4096> buffer;
  for (;;) {
    auto got = io->read(buffer);
    if (!got) {
      const auto kind = got.error().kind;
      // A receiver that closes without a TLS close notice, or resets after its reply.
      const bool closed = kind == IoError::Kind::connection_reset ||
                          kind == IoError::Kind::unexpected_eof;
      // A reset or a missing close notice counts as the end only after some bytes have arrived.
      // With nothing read, it is an error.
      if (!reply.empty() && closed) break;
      return std::unexpected(io_failure(got.error(), limits));
    }
    if (*got == 0) break;
    // The check comes before the append, so a reply of exactly `max_reply_bytes` is accepted and
    // one more byte fails.
    if (reply.size() + *got > limits.max_reply_bytes) {
      return fail("signaling reply larger than " + std::to_string(limits.max_reply_bytes) +
                  " bytes");
    }
    reply.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  io.reset();

  // This line is printed only after a whole exchange over TLS has succeeded. Plain loopback calls
  // print nothing.
  if (transport->tls) {
    print_line("tls_verified=true receiver=" + endpoint.destination.ip.to_string() +
               " certificate=" + std::string(transport->mode) + "\n");
  }
  return parse_http_reply(reply);
}

Result<std::string> pair_body(std::string_view code) {
  return compact_object({{"code", code}});
}
Result<std::string> issue_trust_body(std::string_view pairing_token) {
  return compact_object({{"pairing_token", pairing_token}});
}
Result<std::string> pair_with_trust_body(std::string_view trust_token) {
  return compact_object({{"trust_token", trust_token}});
}
Result<std::string> offer_body(std::string_view sdp, std::string_view pairing_token) {
  return compact_object({{"type", "offer"}, {"sdp", sdp}, {"pairing_token", pairing_token}});
}
Result<std::string> stop_body(std::string_view session_id) {
  return compact_object({{"session_id", session_id}});
}

Result<PairingGrant> pair(const SignalEndpoint& endpoint, std::string_view code) {
  // The code is checked before any connection: "123456" passes, while "12345" or "12a456" fails.
  const bool six_digits = code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) {
                            return c >= '0' && c <= '9';
                          });
  if (!six_digits) return fail("pairing code must contain six digits");
  return call(endpoint, "/pair", pair_body(code), read_pairing_grant,
              http_refusal(pairing_refused));
}

Result<TrustGrant> issue_trust(const SignalEndpoint& endpoint, std::string_view pairing_token) {
  return call(endpoint, "/trust/issue", issue_trust_body(pairing_token), read_trust_grant,
              http_refusal(trust_refused));
}

Result<PairingGrant> pair_with_trust(const SignalEndpoint& endpoint,
                                     std::string_view trust_token) {
  return call(endpoint, "/trust/pair", pair_with_trust_body(trust_token), read_pairing_grant,
              http_refusal(trust_refused));
}

Result<AnswerResponse> post_offer(const SignalEndpoint& endpoint, std::string_view sdp,
                                  std::string_view pairing_token) {
  return call(endpoint, "/offer", offer_body(sdp, pairing_token), read_answer_response,
              [](std::uint16_t status) {
                return Error{"signaling rejected offer status=" + std::to_string(status),
                             std::nullopt};
              });
}

// Any status, 200 or not, goes back to the caller. Only a failure to build the body or to complete
// the exchange is an error.
Result<std::uint16_t> post_stop(const SignalEndpoint& endpoint, std::string_view session_id) {
  auto body = stop_body(session_id);
  if (!body) return std::unexpected(body.error());
  auto reply = post_json(endpoint, "/stop", *body);
  if (!reply) return std::unexpected(reply.error());
  return reply->status;
}

// This function never fails. The error text goes through `underscore_white_space` before it is
// placed after `error=`.
void notify_stop(const SignalEndpoint& endpoint, std::string_view session_id) {
  auto status = post_stop(endpoint, session_id);
  if (status) {
    print_line("session_stop sent=true status=" + std::to_string(*status) + "\n");
  } else {
    print_line("session_stop sent=false error=" + underscore_white_space(status.error().message) +
               "\n");
  }
}

}  // namespace webrtc_source
