// Pairs with a receiver the way the sender does, then prints what the rest of a run starts
// from, on standard output:
//   pairing_probe SENDER-OPTIONS...
//   paired destination=ADDRESS width=W height=H fps=F bitrate=B session_seconds=S
// A failure prints "error: " and its message on standard error and exits 1, as the sender does.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sender/src/arguments.hpp"
#include "sender/src/pairing.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto parsed = sender::parse_arguments(arguments, std::filesystem::path(argv[0]));
  if (!parsed) {
    std::fprintf(stderr, "error: %s\n", parsed.error().message.c_str());
    return 1;
  }
  const auto prepared = pairing::pair_and_prepare(*parsed);
  if (!prepared) {
    std::fprintf(stderr, "error: %s\n", prepared.error().message.c_str());
    return 1;
  }
  const auto& encode = prepared->encode;
  std::printf("paired destination=%s width=%u height=%u fps=%u bitrate=%u session_seconds=%llu\n",
              prepared->paired.endpoint.destination.to_string().c_str(), encode.width,
              encode.height, encode.fps, encode.bitrate,
              static_cast<unsigned long long>(pairing::session_duration(parsed->duration).count()));
  return 0;
}
