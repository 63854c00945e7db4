// Stands in for the capture helper in a permission run: reports its arguments and what came on
// its standard input, then ends as the environment says.
//   FAKE_HELPER_EXIT=<code>      exit with this code (default 0)
//   FAKE_HELPER_SIGNAL=<number>  end by this signal instead
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::cout << "arg=" << argv[i] << "\n";
  const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
  std::cout << "stdin=" << input << std::endl;
  std::cerr << "fake helper on stderr" << std::endl;
  if (const char* number = std::getenv("FAKE_HELPER_SIGNAL")) {
    const int signal_number = std::atoi(number);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  }
  const char* code = std::getenv("FAKE_HELPER_EXIT");
  return code ? std::atoi(code) : 0;
}
