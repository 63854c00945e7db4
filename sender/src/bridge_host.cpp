/*
 * Runs the browser-facing host: one request at a time is read from standard input, parsed,
 * answered and written back. answer sends five native-share message types to handle_native and
 * every other type to the signaling handler, then copies the request's "id" into the reply. The
 * running native share lives in a slot owned by serve, which stops it however the loop ends.
 * run_host builds the live collaborators and wraps standard output in a SharedOutput so replies
 * and the share's event messages are written under one lock.
 */
#include "sender/src/bridge_host.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/process.hpp"
#include "sender/src/bridge.hpp"
#include "src/fd_writer.hpp"

namespace bridge {

namespace {

using namespace std::chrono_literals;

bool goes_to_handle_native(const std::string& type) {
  // Any other type, a missing one included, goes to handle with the signaling collaborator.
  return type == "list-sources" || type == "native-start" || type == "native-control" ||
         type == "native-stop" || type == "select-portion";
}

std::filesystem::path temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  if (folder != nullptr && *folder != '\0') return folder;
  return "/tmp";
}

// The loop itself; the caller stops the share whatever way it ends.
Result<void> serve_requests(ByteReader& input, const std::shared_ptr<SharedOutput>& output,
                            std::unique_ptr<NativeShare>& current, Signaling& signaling,
                            NativeLauncher& launcher, SourceLister& lister,
                            const trust_store::TrustStore& trust) {
  for (;;) {
    auto body = read_message(input);
    if (!body) return std::unexpected(body.error());
    // Input that ends between messages is a normal finish, not an error.
    if (!*body) return {};
    auto request = parse_message(**body);
    if (!request) return std::unexpected(request.error());
    // Frees the raw bytes before answering; only the parsed request is used from here on.
    body->reset();
    const Json reply =
        answer(*request, current, signaling, launcher, lister, output, trust);
    // A failed write ends the loop, since the browser can no longer receive replies.
    if (auto sent = output->send(reply); !sent) return sent;
  }
}

}  // namespace

Json answer(const Json& request, std::unique_ptr<NativeShare>& current, Signaling& signaling,
            NativeLauncher& launcher, SourceLister& lister,
            const std::shared_ptr<SharedOutput>& output, const trust_store::TrustStore& trust) {
  Json reply = goes_to_handle_native(text_member(request, "type"))
                   ? handle_native(request, current, launcher, lister, output, trust)
                   : handle(request, signaling, trust);
  // Only an object can carry an id; whatever value it holds is copied as it is, over any "id" the
  // handler put in the reply.
  if (request.is_object()) {
    if (const auto id = request.find("id"); id != request.end()) reply["id"] = *id;
  }
  return reply;
}

Result<void> serve(ByteReader& input, const std::shared_ptr<SharedOutput>& output,
                   Signaling& signaling, NativeLauncher& launcher, SourceLister& lister,
                   const trust_store::TrustStore& trust) {
  std::unique_ptr<NativeShare> current;
  auto served = serve_requests(input, output, current, signaling, launcher, lister, trust);
  // Moving out empties the slot before stop is called.
  if (auto share = std::move(current)) share->stop();
  return served;
}

Result<void> run_host() {
  auto program = platform::current_executable();
  if (!program) return std::unexpected(program.error());
  auto ca_file = bundled_ca(*program);
  if (!ca_file) return std::unexpected(ca_file.error());
  LiveSignaling signaling(*ca_file, 1500ms);
  LiveNative launcher(*program, *ca_file, temporary_folder() / "myvornel-native.log");
  LiveSources lister(default_encoder_helper_from(*program), 10s);
  auto trust_folder = trust_store::TrustStore::default_directory();
  if (!trust_folder) return std::unexpected(trust_folder.error());
  // Failing to find the trust folder ends host mode before any request is read.
  const trust_store::TrustStore trust(std::move(*trust_folder));
  // Shared, because each native share's event sink holds its own reference to the same output.
  auto output = std::make_shared<SharedOutput>(std::make_unique<LiveFdWriter>(STDOUT_FILENO));
  LiveFdReader input(STDIN_FILENO);
  return serve(input, output, signaling, launcher, lister, trust);
}

}  // namespace bridge
