/*
 * Turns lines read from standard input into stores on the shared atomics that the capture reads.
 * read_control_lines passes each line to apply_control_line, which parses it, stores into
 * keyframe_requested, content_size or paused with release ordering, and returns a status text that
 * is then printed on standard error. start_control_reader runs this on a detached thread that
 * holds its own copy of the controls, whose shared pointers keep the atomics alive.
 */
#include "src/bin/control_reader.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <type_traits>

#include "platform/line_reader.hpp"
#include "src/control_command.hpp"

namespace app {

std::optional<std::string> apply_control_line(std::string_view line, const SharedControls& controls) {
  const auto command = window_share::parse_control_command(line);
  // A line that does not parse stores nothing and yields no status.
  if (!command) return std::nullopt;
  return std::visit(
      [&](const auto& c) -> std::optional<std::string> {
        using C = std::decay_t<decltype(c)>;
        // The branch is picked at compile time from the command's type. The final else handles
        // every alternative not named above, which clears paused.
        if constexpr (std::is_same_v<C, window_share::Keyframe>) {
          controls.keyframe_requested->store(true, std::memory_order_release);
          return std::nullopt;
        } else if constexpr (std::is_same_v<C, window_share::Crop>) {
          // Example: crop 1280x720 stores 1280 << 32 | 720 = 5497558139600.
          controls.content_size->store(pack_content_size(c.width, c.height),
                                       std::memory_order_release);
          return "capture_window crop=" + std::to_string(c.width) + "x" + std::to_string(c.height);
        } else if constexpr (std::is_same_v<C, window_share::Pause>) {
          controls.paused->store(true, std::memory_order_release);
          return "capture_window paused=true";
        } else {
          controls.paused->store(false, std::memory_order_release);
          // The stream resumes with a keyframe so the receiver can decode at once.
          controls.keyframe_requested->store(true, std::memory_order_release);
          return "capture_window paused=false";
        }
      },
      *command);
}

void read_control_lines(int fd, const SharedControls& controls) {
  platform::read_lines(fd, [&](std::string_view line) {
    if (auto status = apply_control_line(line, controls)) {
      *status += '\n';
      std::fwrite(status->data(), 1, status->size(), stderr);
    }
  });
}

void start_control_reader(SharedControls controls) {
  try {
    // The controls are moved into the lambda, so the thread owns its shared pointers after
    // start_control_reader returns.
    std::thread([controls = std::move(controls)] { read_control_lines(STDIN_FILENO, controls); })
        .detach();
  } catch (const std::system_error&) {
    // A thread that cannot be created ends the process.
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace app
