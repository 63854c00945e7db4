// Stands in for the sender child of a native share. Steered by the environment:
//   FAKE_SHARE_ARGS    file that receives the arguments, one per line
//   FAKE_SHARE_LINES   text written to standard error at once
//   FAKE_SHARE_STDIN   file that receives every line read from standard input
//   FAKE_SHARE_EXIT    exit code once standard input ends (default 0)
//   FAKE_SHARE_HANG    "1": ignore the end of standard input and wait to be killed
//   FAKE_SHARE_NOW     "1": exit right after the lines, without reading standard input
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = env("FAKE_SHARE_ARGS")) {
    std::ofstream out(path);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  }
  const char* code_text = env("FAKE_SHARE_EXIT");
  const int code = code_text ? std::atoi(code_text) : 0;
  if (const char* lines = env("FAKE_SHARE_LINES")) {
    std::fputs(lines, stderr);
    std::fflush(stderr);
  }
  if (env("FAKE_SHARE_NOW")) return code;
  std::ofstream copy;
  if (const char* path = env("FAKE_SHARE_STDIN")) copy.open(path);
  for (std::string line; std::getline(std::cin, line);) {
    copy << line << '\n';
    copy.flush();
  }
  if (env("FAKE_SHARE_HANG")) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  return code;
}
