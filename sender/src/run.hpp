#pragma once

#include <span>
#include <string>

#include "sender/src/arguments.hpp"
#include "sender/src/pairing.hpp"
#include "src/error.hpp"
#include "src/webrtc_source/send_live.hpp"

namespace sender {

enum class Mode {
  host,        // started by a browser as its native-messaging host
  permission,  // a lone permission argument handed to the capture helper
  sender,      // everything else: the sender's own options
};

// `arguments` includes the program name.
Mode choose_mode(std::span<const std::string> arguments);

// The whole program after start-up; `argv` is the process's own, which is also where a pairing
// code is wiped from once the options have been read.
Result<void> run(int argc, char** argv);

// Runs the helper next to our program with the one argument and the standard streams shared.
Result<void> run_permission_command(const std::string& argument);

// Overwrites every pairing code in the process's own argument memory, the bytes that other
// users can read from /proc/<pid>/cmdline.
void wipe_secret_arguments(int argc, char** argv);

// The session's settings from the command line and the pairing.
webrtc_source::LiveOptions live_options(const Arguments& arguments,
                                        const pairing::Prepared& prepared);

}  // namespace sender
