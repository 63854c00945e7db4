/*
 * Runs the sender with SIGPIPE ignored; an error prints as "error: ..." and exits 1.
 */
#include <cstdio>

#include "platform/process.hpp"
#include "sender/src/run.hpp"

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  const auto result = sender::run(argc, argv);
  if (result) return 0;
  std::fprintf(stderr, "error: %s\n", result.error().message.c_str());
  return 1;
}
