// Stands in for the capture helper's "--list-sources" run. Steered by the environment:
//   FAKE_HELPER_ARGS   file that receives the arguments, one per line
//   FAKE_HELPER_OUT    file whose bytes go to standard output
//   FAKE_HELPER_ERR    text written to standard error as it is
//   FAKE_HELPER_CLOSE  "1": close standard output before holding
//   FAKE_HELPER_HOLD_MS  milliseconds to wait before exiting
//   FAKE_HELPER_EXIT   exit code
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = env("FAKE_HELPER_ARGS")) {
    std::ofstream out(path);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  }
  if (const char* path = env("FAKE_HELPER_OUT")) {
    std::ifstream in(path, std::ios::binary);
    write_all(STDOUT_FILENO, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  if (const char* text = env("FAKE_HELPER_ERR")) write_all(STDERR_FILENO, text);
  if (env("FAKE_HELPER_CLOSE")) ::close(STDOUT_FILENO);
  if (const char* hold = env("FAKE_HELPER_HOLD_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(hold)));
  }
  const char* code = env("FAKE_HELPER_EXIT");
  return code ? std::atoi(code) : 0;
}
