#include "src/bin/status_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace app {

void print_status_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Nothing sensible is left to do when standard error itself is gone.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace app
