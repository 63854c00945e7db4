/*
 * Splits a descriptor's bytes into lines for a callback, waiting in poll when a non-blocking
 * descriptor has nothing yet, and drops over-long lines whole.
 */
#include "platform/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

void read_lines(int fd, const std::function<void(std::string_view line)>& on_line,
                std::size_t longest) {
  char buffer[8192];
  std::string line;
  bool skipping = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd readable{fd, POLLIN, 0};
      ::poll(&readable, 1, -1);
      continue;
    }
    // Zero is the end of the stream; any other failure ends reading as well.
    if (got <= 0) break;
    std::string_view rest(buffer, static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto piece = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
      rest.remove_prefix(piece.size());
      if (!skipping) line.append(piece);
      // The limit counts the "\n": with longest 4, "abcd\n" is 5 bytes and is dropped. While
      // skipping, no bytes are kept until the next "\n" resets it.
      if (line.size() > longest) {
        line.clear();
        skipping = true;
      }
      if (end == std::string_view::npos) break;
      if (!skipping) on_line(line);
      line.clear();
      skipping = false;
    }
  }
  if (!skipping && !line.empty()) on_line(line);
}

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace platform
