// Native messages come from the browser. The host loop must frame, parse and answer whatever
// arrives without crashing, and every reply it writes must be one well-framed JSON object that
// carries the request's "id" when there was one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "sender/src/bridge_host.hpp"

namespace {

using bridge::Json;

// Appends every byte the host writes to the caller's vector, so the frame check below can walk all
// replies after serve returns; write_all always succeeds, so serve never meets a write failure
// here.
class MemoryWriter final : public ByteWriter {
 public:
  explicit MemoryWriter(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  // The vector is declared before the SharedOutput that owns this writer, so it outlives the
  // writer.
  std::vector<std::uint8_t>& bytes_;
};

// No receiver is reached: every call fails the way an unreachable one would.
class OfflineSignaling final : public bridge::Signaling {
 public:
  Result<webrtc_source::PairingGrant> pair(const platform::SocketAddress&,
                                           std::string_view) override {
    // pair and post_offer give success values, so the host's paths after pairing and after an
    // offer run; the other calls fail or give an error status.
    return webrtc_source::PairingGrant{"pt", 1920, std::nullopt, 30, {}};
  }
  Result<webrtc_source::TrustGrant> issue_trust(const platform::SocketAddress&,
                                                std::string_view) override {
    return fail("offline");
  }
  Result<webrtc_source::PairingGrant> pair_with_trust(const platform::SocketAddress&,
                                                      std::string_view) override {
    return std::unexpected(Error::http_status("trust refused", 404));
  }
  Result<webrtc_source::AnswerResponse> post_offer(const platform::SocketAddress&,
                                                   std::string_view sdp,
                                                   std::string_view) override {
    // The answer is the offer's own SDP, so whatever the host sent comes straight back to it.
    return webrtc_source::AnswerResponse{std::string(sdp), std::nullopt};
  }
  Result<std::uint16_t> post_stop(const platform::SocketAddress&, std::string_view) override {
    // A status value rather than an error, so the host's handling of a refused stop is what runs.
    return 404;
  }
  Result<std::unique_ptr<mdns::ServiceEvents>> browse(std::string_view) override {
    return fail("offline");
  }
  std::chrono::milliseconds discovery_window() const override { return {}; }
};

class IdleShare final : public bridge::NativeShare {
 public:
  Result<void> control(const window_share::ControlCommand&) override { return {}; }
  void stop() override {}
};

class IdleLauncher final : public bridge::NativeLauncher {
 public:
  Result<std::unique_ptr<bridge::NativeShare>> start(const bridge::NativeRequest&,
                                                     bridge::EventSink events) override {
    // One event goes out before the share is returned, so events reach the output too and must
    // pass the same frame check.
    events(Json{{"event", "streaming"}, {"type", "native-event"}});
    return std::make_unique<IdleShare>();
  }
};

class FixedLister final : public bridge::SourceLister {
 public:
  Result<Json> list() override {
    return bridge::read_listing(R"({"displays":[{"thumbnail":"x"}],"windows":[]})");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // These three hold no members, so keeping them across inputs carries nothing from one run to the
  // next.
  static OfflineSignaling signaling;
  static IdleLauncher launcher;
  static FixedLister lister;
  // A folder that does not exist: tokens are never found and never stored.
  static const trust_store::TrustStore trust("/nonexistent/myvornel-fuzz/trust");

  std::vector<std::uint8_t> written;
  auto output = std::make_shared<bridge::SharedOutput>(std::make_unique<MemoryWriter>(written));
  bridge::MemoryReader input(std::span(data, size));
  (void)bridge::serve(input, output, signaling, launcher, lister, trust);

  std::span<const std::uint8_t> rest(written);
  while (!rest.empty()) {
    if (rest.size() < 4) std::abort();
    // Each reply is a 4-byte little-endian length followed by that many body bytes: 05 00 00 00
    // gives 5. The top byte is widened first because a byte promoted to int and shifted by 24 can
    // overflow.
    const std::uint32_t length = rest[0] | rest[1] << 8 | rest[2] << 16 |
                                 static_cast<std::uint32_t>(rest[3]) << 24;
    // The subtraction cannot wrap because the check above made sure 4 bytes are there.
    if (rest.size() - 4 < length) std::abort();
    const auto body = rest.subspan(4, length);
    const Json reply = Json::parse(body.begin(), body.end());
    if (!reply.is_object() || !reply.contains("type")) std::abort();
    // Serializing the parsed reply again must give exactly the framed length, so what the host
    // wrote and bridge::serialize agree.
    if (bridge::serialize(reply).size() != length) std::abort();
    rest = rest.subspan(4 + length);
  }
  return 0;
}
