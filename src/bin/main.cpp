#include <cstdio>

#include "platform/process.hpp"

int main() {
  platform::ignore_sigpipe();
  std::fputs("error: not built yet\n", stderr);
  return 1;
}
