/*
 * Handles the native-share requests. check_native_start turns a "native-start" request into a
 * NativeRequest: destination, then either a six-digit code or a trust token already on file for
 * that destination, then output size, then the capture source. native_arguments renders that
 * request as the command line of a child sender, and native_event_for_line maps two kinds of lines
 * from the child into events. handle_native dispatches on "type" and keeps at most one share in
 * the caller's slot; open_share_log opens the append-only log only after checking what it opened.
 */
#include "sender/src/bridge_native.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "sender/src/bridge.hpp"
#include "sender/src/bridge_relay.hpp"

namespace bridge {

namespace {

// All 64 bits set, the largest unsigned value, used as an open upper bound.
constexpr std::uint64_t kMaxU64 = ~std::uint64_t{0};

// A non-negative whole number written without fraction or exponent, within [low, high].
std::optional<std::uint64_t> integer_member(const Json& request, std::string_view name,
                                            std::uint64_t low, std::uint64_t high) {
  const auto member = request.find(name);
  // The reader keeps whole numbers written without fraction or exponent as integers, and
  // every one of them that is not negative as unsigned.
  if (member == request.end() || !member->is_number_integer()) return std::nullopt;
  // Refuses negative integers before the unsigned read, which would otherwise wrap them.
  if (!member->is_number_unsigned() && member->get<std::int64_t>() < 0) return std::nullopt;
  const auto value = member->get<std::uint64_t>();
  // Both bounds are inclusive: with 2 and 16384, 1 is refused and 16384 accepted.
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> side_member(const Json& request, std::string_view name) {
  auto value = integer_member(request, name, 2, 16384);
  if (!value) return std::nullopt;
  // The range ends at 16384, so the value fits in 32 bits.
  return static_cast<std::uint32_t>(*value);
}

bool is_six_digits(std::string_view code) {
  return code.size() == 6 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<NativeSource> check_source(const Json& request) {
  const std::string source = text_member(request, "source");
  // A tab takes its marker and its size from "width" and "height", which are distinct from the
  // output size members.
  if (source == "tab") {
    std::string marker = text_member(request, "marker");
    if (!window_share::is_valid_window_marker(marker)) return fail("invalid marker");
    const auto width = side_member(request, "width");
    const auto height = side_member(request, "height");
    if (!width || !height) return fail("invalid size");
    return NativeSource{NativeSource::Tab{std::move(marker), *width, *height}};
  }
  if (source == "window") {
    // Window ids start at 1, while display ids below may be 0.
    const auto id = integer_member(request, "window_id", 1, kMaxU64);
    if (!id) return fail("invalid source id");
    return NativeSource{NativeSource::Window{*id}};
  }
  if (source == "display") {
    const auto id = integer_member(request, "display_id", 0, kMaxU64);
    if (!id) return fail("invalid source id");
    return NativeSource{NativeSource::Display{*id}};
  }
  if (source == "portion") {
    const auto id = integer_member(request, "display_id", 0, kMaxU64);
    if (!id) return fail("invalid portion");
    const auto x = integer_member(request, "x", 0, 65535);
    const auto y = integer_member(request, "y", 0, 65535);
    const auto width = side_member(request, "width");
    const auto height = side_member(request, "height");
    if (!x || !y || !width || !height) return fail("invalid portion");
    // Both sides must be even: a width of 1281 is refused.
    if (*width % 2 != 0 || *height % 2 != 0) return fail("invalid portion");
    return NativeSource{NativeSource::Portion{*id, static_cast<std::uint32_t>(*x),
                                              static_cast<std::uint32_t>(*y), *width, *height}};
  }
  // Reached for an unknown source and for a missing or non-text one alike.
  return fail("invalid source");
}

Json native_start(const Json& request, std::unique_ptr<NativeShare>& current,
                  NativeLauncher& launcher, const std::shared_ptr<SharedOutput>& output,
                  const trust_store::TrustStore& trust) {
  // Also a share whose child has ended: only "native-stop" empties the slot.
  if (current) return error_reply("native share already running");
  auto checked = check_native_start(request, trust);
  if (!checked) return error_reply(checked.error().message);
  // The sink keeps the output alive for as long as the share holds it; a failed event write is
  // dropped.
  EventSink events = [output](const Json& event) { (void)output->send(event); };
  auto share = launcher.start(*checked, std::move(events));
  if (!share) return error_reply(share.error().message);
  // The slot is filled only after the launch succeeds, so a failed start leaves it empty.
  current = std::move(*share);
  return {{"type", "native-starting"}};
}

Json native_control(const Json& request, std::unique_ptr<NativeShare>& current) {
  const auto command = window_share::parse_control_command(text_member(request, "command"));
  // Keyframe is refused here, and the command is checked before the slot, so a bad command is
  // reported even with no share running.
  if (!command || std::holds_alternative<window_share::Keyframe>(*command)) {
    return error_reply("invalid command");
  }
  if (!current) return error_reply("no native share");
  if (auto sent = current->control(*command); !sent) return error_reply(sent.error().message);
  return {{"type", "native-controlled"}};
}

}  // namespace

Result<NativeRequest> check_native_start(const Json& request,
                                         const trust_store::TrustStore& trust) {
  NativeRequest checked;
  checked.trust_folder = trust.directory();
  const auto destination = platform::SocketAddress::parse(text_member(request, "destination"));
  if (!destination) return fail("invalid destination");
  checked.destination = *destination;

  checked.pairing_code = text_member(request, "code");
  // An empty code selects the trust-token path below.
  if (!checked.pairing_code.empty() && !is_six_digits(checked.pairing_code)) {
    return fail("invalid code");
  }
  if (checked.pairing_code.empty()) {
    // Only whether a token is on file: the child reads it from the same folder.
    auto token = trust.load(checked.destination, unix_now());
    if (!token) {
      // A load error is logged, unlike a missing token, but both reach the browser as the same
      // refusal.
      std::fputs("trust_store result=error\n", stderr);
      std::fflush(stderr);
      return fail("trust refused");
    }
    if (!*token) return fail("trust refused");
  }

  const auto width = side_member(request, "output_width");
  // Height is read only when width is valid; either failing gives one message.
  const auto height = width ? side_member(request, "output_height") : std::nullopt;
  if (!width || !height) return fail("invalid size");
  checked.output_width = *width;
  checked.output_height = *height;

  // The source is checked last, so destination, code, trust and size errors are reported first.
  auto source = check_source(request);
  if (!source) return std::unexpected(source.error());
  checked.source = std::move(*source);
  return checked;
}

std::vector<std::string> native_arguments(const NativeRequest& request,
                                          const platform::IpAddress& local_address,
                                          const std::filesystem::path& ca_file) {
  using std::to_string;
  std::vector<std::string> arguments;
  // Builds the source-specific start of the line; the final branch covers the tab source, captured
  // as a window found by its marker.
  std::visit(
      [&](const auto& source) {
        using Kind = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<Kind, NativeSource::Display>) {
          arguments = {"--source", "screen", "--display-id", to_string(source.display_id)};
        } else if constexpr (std::is_same_v<Kind, NativeSource::Window>) {
          arguments = {"--source", "window", "--window-id", to_string(source.window_id)};
        } else if constexpr (std::is_same_v<Kind, NativeSource::Portion>) {
          // The portion travels as one word, e.g. x 0, y 0, 1280 by 720 gives "0,0,1280,720".
          arguments = {"--source", "portion", "--display-id", to_string(source.display_id),
                       "--portion",
                       to_string(source.x) + "," + to_string(source.y) + "," +
                           to_string(source.width) + "," + to_string(source.height)};
        } else {
          arguments = {"--source",          "window",
                       "--window-title",    source.marker,
                       "--content-width",   to_string(source.width),
                       "--content-height",  to_string(source.height)};
        }
      },
      request.source.what);
  // The child always gets a CA file and a trust folder; its duration is fixed at 43200 seconds,
  // twelve hours.
  const std::vector<std::string> rest = {
      "--width",       to_string(request.output_width),
      "--height",      to_string(request.output_height),
      "--destination", request.destination.to_string(),
      "--public-ip",   local_address.to_string(),
      "--tls-ca",      ca_file.string(),
      "--trust-store", request.trust_folder.string(),
      "--duration",    "43200"};
  arguments.insert(arguments.end(), rest.begin(), rest.end());
  // Without a code the child relies on the trust folder, which check_native_start has already
  // found to hold a token.
  if (!request.pairing_code.empty()) {
    arguments.push_back("--pairing-code");
    arguments.push_back(request.pairing_code);
  }
  // No --frames-stdin is passed, so this flag does not conflict in the child's own argument
  // checks.
  arguments.push_back("--stop-on-stdin-close");
  return arguments;
}

std::optional<Json> native_event_for_line(std::string_view line) {
  // Matched by prefix, so trailing fields on the line do not matter.
  if (line.starts_with("capture_window found=true")) {
    return Json{{"event", "window-found"}, {"type", "native-event"}};
  }
  if (line.starts_with("webrtc_source state=active")) {
    return Json{{"event", "streaming"}, {"type", "native-event"}};
  }
  return std::nullopt;
}

platform::UniqueFd open_share_log(const std::filesystem::path& path) {
  // No O_TRUNC: the log is shared by every share and only ever appended to. Non-blocking, so a
  // FIFO planted under the name cannot hold the open up.
  platform::UniqueFd file(::open(path.c_str(),
                                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                                     O_CLOEXEC | O_NOCTTY,
                                 0600));
  // An open failure, a symbolic link under O_NOFOLLOW included, gives an empty handle.
  if (!file) return {};
  struct stat status {};
  // Only a regular file owned by the effective user with a single link is kept; anything else
  // gives an empty handle.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || status.st_nlink != 1) {
    return {};
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  // O_NONBLOCK is needed only for the open, so it is cleared before later writes.
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return file;
}

Json handle_native(const Json& request, std::unique_ptr<NativeShare>& current,
                   NativeLauncher& launcher, SourceLister& lister,
                   const std::shared_ptr<SharedOutput>& output,
                   const trust_store::TrustStore& trust) {
  const std::string type = text_member(request, "type");
  if (type == "list-sources") return list_sources_reply(lister);
  if (type == "native-start") return native_start(request, current, launcher, output, trust);
  if (type == "native-control") return native_control(request, current);
  if (type == "native-stop") {
    // Replies "native-stopped" whether or not a share was running.
    if (auto share = std::move(current)) share->stop();
    return {{"type", "native-stopped"}};
  }
  if (type == "select-portion") return error_reply("portion unsupported");
  // Reached only when this is called with a type outside the five that answer routes here.
  return error_reply("unknown message type");
}

}  // namespace bridge
