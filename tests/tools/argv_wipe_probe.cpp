// Wipes secrets from its own arguments the way the sender does, then prints what other users
// would read from /proc/<pid>/cmdline, NUL separators shown as '|'.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "sender/src/run.hpp"

int main(int argc, char** argv) {
  sender::wipe_secret_arguments(argc, argv);
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(file), {}};
  for (char& c : text) {
    if (c == '\0') c = '|';
  }
  std::cout << text << "\n";
}
