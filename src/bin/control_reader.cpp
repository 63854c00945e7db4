#include "src/bin/control_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <type_traits>

#include "src/control_command.hpp"

namespace app {

std::optional<std::string> apply_control_line(std::string_view line, const SharedControls& controls) {
  const auto command = window_share::parse_control_command(line);
  if (!command) return std::nullopt;
  return std::visit(
      [&](const auto& c) -> std::optional<std::string> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, window_share::Keyframe>) {
          controls.keyframe_requested->store(true, std::memory_order_release);
          return std::nullopt;
        } else if constexpr (std::is_same_v<C, window_share::Crop>) {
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
  std::string pending;
  const auto handle = [&](std::string_view line) {
    if (auto status = apply_control_line(line, controls)) {
      *status += '\n';
      std::fwrite(status->data(), 1, status->size(), stderr);
    }
  };
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      handle(std::string_view(pending).substr(start, end + 1 - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) handle(pending);
}

void start_control_reader(SharedControls controls) {
  try {
    std::thread([controls = std::move(controls)] { read_control_lines(STDIN_FILENO, controls); })
        .detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace app
