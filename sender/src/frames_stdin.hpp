#pragma once

#include <mutex>

#include "sender/src/encode_parameters.hpp"
#include "src/error.hpp"
#include "src/webrtc_source/send_live.hpp"

namespace frames_stdin {

// Standard output is ours alone in this mode; its holder writes whole lines.
std::mutex& stdout_lock();

// "KEYFRAME\n" on standard output, for the one who holds `stdout_lock`.
Result<void> request_keyframe(const std::unique_lock<std::mutex>& locked_stdout);

// "READY <width> <height> baseline" without line end.
std::string ready_line(const pairing::EncodeParameters& encode);

// The frames come on standard input from an outside producer, which is greeted with the ready
// line and asked for keyframes on standard output.
Result<void> run_frames_stdin(const pairing::EncodeParameters& encode,
                              const webrtc_source::LiveOptions& live);

}  // namespace frames_stdin
