/*
 * Turns the sender's command-line words into an Arguments record and then checks the record as a
 * whole. parse_arguments walks the words once: flags set booleans, options listed in kValueOptions
 * consume the next word through take_value, and anything else is refused. Only after every word is
 * read do check_source and check_common run, so an option may be satisfied by one given later on
 * the line. The first failure at any stage ends parsing with its message.
 */
#include "sender/src/arguments.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "sender/src/bridge.hpp"
#include "src/control_command.hpp"
#include "src/decimal.hpp"

namespace sender {

namespace {

// Every option that take_value handles, 21 in all; option_takes_value searches this list in order.
constexpr std::string_view kValueOptions[] = {
    "--source",         "--width",           "--height",          "--fps",          "--bitrate",
    "--duration",       "--display-id",      "--portion",         "--window-title", "--window-id",
    "--content-width",  "--content-height",  "--destination",     "--bind",         "--public-ip",
    "--tls-ca",         "--tls-leaf-sha256", "--tls-server-name", "--pairing-code", "--trust-store",
    "--encoder-helper",
};

constexpr std::string_view kUsage =
    "usage: myvornel [options]\n"
    "       myvornel --preflight | --request-permission\n"
    "\n"
    "Shares the screen or one window with a receiver on the local network.\n"
    "\n"
    "  --source screen|window|synthetic   what to capture (default screen)\n"
    "  --width N, --height N              requested size (default 1920 by 1080)\n"
    "  --fps N                            frame rate\n"
    "  --bitrate N                        bits per second\n"
    "  --duration SECONDS                 how long to share (default 60)\n"
    "  --display-id N                     which display to capture\n"
    "  --portion X,Y,W,H                  part of a display (not supported here)\n"
    "  --window-title MARKER              window whose title holds this 16-64 character marker\n"
    "  --window-id N                      window to capture\n"
    "  --content-width N, --content-height N   content size of a window found by its title\n"
    "  --destination IP:PORT              receiver address, repeatable (default 127.0.0.1:443)\n"
    "  --bind IP:PORT                     local address for media (default 0.0.0.0:0)\n"
    "  --public-ip IP                     address announced to the receiver (default 127.0.0.1)\n"
    "  --tls-ca FILE                      CA certificate that signs the receiver's certificate\n"
    "  --tls-leaf-sha256 HEX              SHA-256 of the receiver's certificate (64 hex digits)\n"
    "  --tls-server-name NAME             name to check in the receiver's certificate\n"
    "  --pairing-code DIGITS              six-digit code shown by the receiver\n"
    "  --trust-store DIR                  folder of trust tokens kept from earlier pairings\n"
    "  --encoder-helper FILE              capture helper (default: next to this program)\n"
    "  --frames-stdin                     read encoded frames on standard input\n"
    "  --stop-on-stdin-close              stop when standard input closes\n"
    "  -h, --help                         show this text\n";

// The value of one hexadecimal digit; -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Uses std::exit, so nothing after the help option is parsed or checked.
[[noreturn]] void print_usage_and_exit() {
  const auto text = usage();
  (void)platform::write_all(STDERR_FILENO, std::as_bytes(std::span(text.data(), text.size())));
  std::exit(0);
}

Result<void> check_source(const Arguments& a) {
  // Either window option counts, and both may be given together.
  const bool has_window = a.window_title || a.window_id;
  constexpr auto kPortionNeedsSource = "--portion requires --source portion";
  constexpr auto kWindowOnly = "--window-title and --window-id are only valid with --source window";
  // Screen and synthetic capture accept neither a portion nor a window option.
  if (a.source == "synthetic" || a.source == "screen") {
    if (a.portion) return fail(kPortionNeedsSource);
    if (has_window) return fail(kWindowOnly);
    return {};
  }
  if (a.source == "portion") {
    // Every branch for "portion" fails; the message only differs by whether both needed options
    // were given.
    if (a.portion && a.display_id) return fail("--source portion is not supported on Windows");
    return fail("--source portion requires --display-id and --portion");
  }
  if (a.source == "window") {
    if (a.portion) return fail(kPortionNeedsSource);
    if (!has_window) return fail("--source window requires --window-title or --window-id");
    // A marker set by --window-title is checked for validity here and must not be combined with
    // frame input on standard input.
    if (a.window_title &&
        (!window_share::is_valid_window_marker(*a.window_title) || a.frames_stdin)) {
      return fail("--window-title must be a 16-64 character marker, without --frames-stdin");
    }
    // Content sizes apply only to a window found by its title, so they are refused beside
    // --window-id.
    if (a.window_id && (a.content_width || a.content_height)) {
      return fail("--content-width and --content-height are not valid with --window-id");
    }
    return {};
  }
  return fail("--source must be screen, synthetic, window or portion");
}

// Takes the record by reference because it fills in the default destination.
Result<void> check_common(Arguments& a) {
  // Checked first, before any default is added.
  if (a.frames_stdin && a.stop_on_stdin_close) {
    return fail(
        "--stop-on-stdin-close cannot be combined with --frames-stdin: closing the frame stream "
        "already stops the share");
  }
  // The default applies only when no --destination was given; given ones are never merged with it.
  if (a.destinations.empty()) {
    a.destinations.push_back(platform::SocketAddress{platform::IpAddress::loopback_v4(), 443});
  }
  // At least one way to check the receiver's certificate is required; both may be given.
  if (!a.tls_leaf_sha256 && !a.tls_ca) return fail("--tls-ca or --tls-leaf-sha256 is required");
  if (auto valid = validate_pairing_arguments(a.pairing_code, a.trust_store); !valid) return valid;
  // fps and bitrate are optional, so the comparison with 0 fails only when they were set to 0;
  // unset values pass.
  if (a.duration.count() == 0 || a.width == 0 || a.height == 0 || a.fps == 0u || a.bitrate == 0u) {
    return fail("duration, dimensions, fps and bitrate must be greater than zero");
  }
  return {};
}

// Reads one option's value into the record; an error ends parsing.
Result<void> take_value(Arguments& a, std::string_view option, const std::string& value) {
  // Copies a successful parse into the field, optional or plain, or passes the parse error on
  // unchanged.
  const auto store = [](auto& field, auto parsed) -> Result<void> {
    if (!parsed) return std::unexpected(parsed.error());
    field = *parsed;
    return {};
  };
  // Lambdas, so only the parser for the matched option runs.
  const auto u32 = [&] { return decimal::parse_u32(value); };
  const auto u64 = [&] { return decimal::parse_u64(value); };
  const auto text = [&] { return Result<std::string>(value); };
  const auto path = [&] { return Result<std::filesystem::path>(value); };

  if (option == "--source") return store(a.source, text());
  if (option == "--width") return store(a.width, u32());
  if (option == "--height") return store(a.height, u32());
  if (option == "--fps") return store(a.fps, u32());
  if (option == "--bitrate") return store(a.bitrate, u32());
  if (option == "--duration") {
    auto seconds = u64();
    if (!seconds) return std::unexpected(seconds.error());
    // The number is read as 64 bits and wrapped as whole seconds.
    a.duration = Seconds(*seconds);
    return {};
  }
  if (option == "--display-id") return store(a.display_id, u32());
  if (option == "--portion") return store(a.portion, text());
  if (option == "--window-title") return store(a.window_title, text());
  if (option == "--window-id") return store(a.window_id, u64());
  if (option == "--content-width") return store(a.content_width, u32());
  if (option == "--content-height") return store(a.content_height, u32());
  // Both share one parser; --bind replaces the default, while each --destination is appended, so
  // the option repeats.
  if (option == "--destination" || option == "--bind") {
    const auto address = platform::SocketAddress::parse(value);
    if (!address) return fail("invalid socket address syntax");
    if (option == "--bind") {
      a.bind = *address;
    } else {
      a.destinations.push_back(*address);
    }
    return {};
  }
  if (option == "--public-ip") {
    const auto address = platform::IpAddress::parse(value);
    if (!address) return fail("invalid IP address syntax");
    a.public_ip = *address;
    return {};
  }
  if (option == "--tls-ca") return store(a.tls_ca, path());
  if (option == "--tls-leaf-sha256") return store(a.tls_leaf_sha256, parse_sha256(value));
  if (option == "--tls-server-name") return store(a.tls_server_name, text());
  // parse_pairing_code refuses only an empty code; the six-digit rule is applied later in
  // validate_pairing_arguments.
  if (option == "--pairing-code") return store(a.pairing_code, parse_pairing_code(value));
  if (option == "--trust-store") return store(a.trust_store, path());
  if (option == "--encoder-helper") return store(a.encoder_helper, path());
  // Reached only for a name outside kValueOptions, which parse_arguments never passes; such a name
  // would be ignored.
  return {};
}

}  // namespace

std::string_view usage() { return kUsage; }

bool option_takes_value(std::string_view argument) {
  return std::find(std::begin(kValueOptions), std::end(kValueOptions), argument) !=
         std::end(kValueOptions);
}

// Each byte comes from two characters, high digit first, either case: "aB" gives 0xAB, 171.
Result<std::array<std::uint8_t, 32>> parse_sha256(std::string_view text) {
  constexpr auto kRefusal = "--tls-leaf-sha256 must contain exactly 64 hexadecimal characters";
  std::array<std::uint8_t, 32> digest{};
  // Length is checked before any digit, so 63 or 65 characters fail without decoding.
  if (text.size() != 64) return fail(kRefusal);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return fail(kRefusal);
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

Result<std::string> parse_pairing_code(std::string_view text) {
  if (text.empty()) return fail("--pairing-code must contain six digits");
  return std::string(text);
}

// A code, when given, must be exactly six ASCII digits: "012345" passes, "12345" and "12a456"
// fail. With a code the trust store is optional; without one it is required.
Result<void> validate_pairing_arguments(std::string_view pairing_code,
                                        const std::optional<std::filesystem::path>& trust_store) {
  if (!pairing_code.empty()) {
    const bool six_digits =
        pairing_code.size() == 6 && std::all_of(pairing_code.begin(), pairing_code.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
    if (!six_digits) return fail("--pairing-code must contain six digits");
    return {};
  }
  if (!trust_store) return fail("--pairing-code or --trust-store is required");
  return {};
}

// Looks up the running program's path so the default helper can be placed beside it.
Result<Arguments> parse_arguments(std::span<const std::string> arguments) {
  auto program = platform::current_executable();
  if (!program) return std::unexpected(program.error());
  return parse_arguments(arguments, *program);
}

Result<Arguments> parse_arguments(std::span<const std::string> arguments,
                                  const std::filesystem::path& program) {
  Arguments parsed;
  // Set before the loop, so a later --encoder-helper overrides it.
  parsed.encoder_helper = bridge::default_encoder_helper_from(program);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Help is honoured wherever it appears, but only if no earlier word failed.
    if (argument == "-h" || argument == "--help") print_usage_and_exit();
    if (argument == "--frames-stdin") {
      parsed.frames_stdin = true;
    } else if (argument == "--stop-on-stdin-close") {
      parsed.stop_on_stdin_close = true;
    } else if (option_takes_value(argument)) {
      // A value option as the last word has nothing to consume.
      if (i + 1 == arguments.size()) return fail(argument + " requires a value");
      // The next word is taken as the value even when it looks like an option, and the index skips
      // past it.
      if (auto taken = take_value(parsed, argument, arguments[++i]); !taken) {
        return std::unexpected(taken.error());
      }
    } else {
      return fail("unknown argument: " + argument);
    }
  }
  // Source rules are checked before the common ones, so their message wins when both would fail.
  if (auto checked = check_source(parsed); !checked) return std::unexpected(checked.error());
  if (auto checked = check_common(parsed); !checked) return std::unexpected(checked.error());
  return parsed;
}

}  // namespace sender
