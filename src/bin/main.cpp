/*
 * Entry point: it ignores SIGPIPE, passes the arguments after the program name to app::run, and
 * turns a failure into an "error:" line on standard error and exit status 1.
 */
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "src/bin/app.hpp"

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Result<void> result = app::run(arguments);
  if (!result) {
    const std::string line = "error: " + result.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
