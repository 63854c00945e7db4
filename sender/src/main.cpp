#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs("usage: myvornel [options]\n", stderr);
    return 0;
  }
  std::fputs("error: not built yet\n", stderr);
  return 1;
}
