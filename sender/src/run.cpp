/*
 * Decides from the command line whether the program acts as a browser's native-messaging host,
 * forwards a permission request to the capture helper, or runs as the sender. In sender mode it
 * parses the options, pairs, builds the live session settings and hands off to either the
 * stdin-frames path or the helper-child path. The pairing code is wiped from the process's
 * argument memory once a private copy has been taken.
 */
#include "sender/src/run.hpp"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "sender/src/arguments.hpp"
#include "sender/src/bridge.hpp"
#include "sender/src/bridge_host.hpp"
#include "sender/src/frames_stdin.hpp"
#include "sender/src/helper_child.hpp"
#include "sender/src/pairing.hpp"
#include "src/unicode_text.hpp"

namespace sender {

Mode choose_mode(std::span<const std::string> arguments) {
  // The native-messaging check comes first, so such a launch is never read as sender options.
  if (bridge::is_native_messaging_launch(arguments)) return Mode::host;
  // Permission mode needs exactly one argument after the program name, equal to one of these two.
  if (arguments.size() == 2 &&
      (arguments[1] == "--preflight" || arguments[1] == "--request-permission")) {
    return Mode::permission;
  }
  return Mode::sender;
}

Result<void> run_permission_command(const std::string& argument) {
  auto program = platform::current_executable();
  if (!program) return std::unexpected(program.error());
  platform::Command command;
  // The helper is looked for in the directory of the running executable.
  command.program = program->parent_path() / kHelperFileName;
  command.arguments = {argument};
  auto child = platform::Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  if (status->success()) return {};
  return fail("screen capture permission command failed with " + status->to_string());
}

void wipe_secret_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // The values of options that take one are skipped over, so a value that looks like an option
    // is not read as one; an option at the very end has no value to wipe.
    if (!option_takes_value(argument) || i + 1 == argc) continue;
    ++i;
    // Overwritten in place with as many '*' as it has bytes, so "--pairing-code 123456" shows as
    // "--pairing-code ******".
    if (argument == "--pairing-code") std::memset(argv[i], '*', std::strlen(argv[i]));
  }
}

Result<void> run(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  // Our copy is what gets read, so the visible one can go first.
  wipe_secret_arguments(argc, argv);
  for (const auto& argument : arguments) {
    // Never echo such an argument: it may be anything, a code among it.
    if (!unicode_text::is_valid_utf8(argument)) return fail("an argument is not valid UTF-8 text");
  }
  switch (choose_mode(arguments)) {
    case Mode::host:
      return bridge::run_host();
    case Mode::permission:
      // arguments[1] exists here, since permission mode needs exactly two entries.
      return run_permission_command(arguments[1]);
    case Mode::sender:
      break;
  }
  // The program name is skipped; a process may be started without one.
  const auto options = arguments.empty() ? std::span<const std::string>()
                                         : std::span<const std::string>(arguments).subspan(1);
  auto parsed = parse_arguments(options);
  if (!parsed) return std::unexpected(parsed.error());
  auto prepared = pairing::pair_and_prepare(*parsed);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const auto live = live_options(*parsed, *prepared);
  // With --frames-stdin, frames come from our own standard input instead of a helper.
  if (parsed->frames_stdin) return frames_stdin::run_frames_stdin(prepared->encode, live);
  return helper_child::run_helper(*parsed, std::move(*prepared), live);
}

webrtc_source::LiveOptions live_options(const Arguments& arguments,
                                        const pairing::Prepared& prepared) {
  webrtc_source::LiveOptions live;
  // The session is given 5 seconds more than the requested duration, saturating at the largest
  // count.
  live.session_duration = pairing::session_duration(arguments.duration);
  live.connect_timeout = std::chrono::seconds(10);
  live.bind = arguments.bind;
  live.endpoint = prepared.paired.endpoint;
  live.pairing_token = prepared.paired.grant.token;
  live.profile_level_id = pairing::kProfileLevelId;
  live.fps = prepared.encode.fps;
  live.bitrate = prepared.encode.bitrate;
  live.candidate_ip = arguments.public_ip;
  return live;
}

}  // namespace sender
