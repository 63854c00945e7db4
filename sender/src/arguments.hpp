#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_address.hpp"
#include "src/error.hpp"

namespace sender {

// The helper program that lies next to ours.
inline constexpr std::string_view kHelperFileName = "myvornel-wgc-encoder";

using Seconds = std::chrono::duration<std::uint64_t>;

// The sender's command line, defaults filled in.
struct Arguments {
  std::string source = "screen";
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> bitrate;  // bits per second
  Seconds duration{60};
  std::optional<std::uint32_t> display_id;
  std::optional<std::string> portion;  // kept as written
  std::optional<std::string> window_title;
  std::optional<std::uint64_t> window_id;
  std::optional<std::uint32_t> content_width;
  std::optional<std::uint32_t> content_height;
  std::vector<platform::SocketAddress> destinations;
  platform::SocketAddress bind{platform::IpAddress::unspecified_v4(), 0};
  platform::IpAddress public_ip = platform::IpAddress::loopback_v4();
  std::optional<std::filesystem::path> tls_ca;
  std::optional<std::array<std::uint8_t, 32>> tls_leaf_sha256;
  std::optional<std::string> tls_server_name;
  std::string pairing_code;  // empty: none; a secret, never to be printed
  std::optional<std::filesystem::path> trust_store;
  std::filesystem::path encoder_helper;
  bool frames_stdin = false;
  bool stop_on_stdin_close = false;
};

// Parses the arguments after the program name. For "-h" or "--help" it prints the usage
// summary on standard error and ends the process with code 0.
Result<Arguments> parse_arguments(std::span<const std::string> arguments);

// The same, with the running program's path given instead of looked up.
Result<Arguments> parse_arguments(std::span<const std::string> arguments,
                                  const std::filesystem::path& program);

Result<std::array<std::uint8_t, 32>> parse_sha256(std::string_view text);
Result<std::string> parse_pairing_code(std::string_view text);
Result<void> validate_pairing_arguments(std::string_view pairing_code,
                                        const std::optional<std::filesystem::path>& trust_store);

// Whether the option reads the argument after it as its value.
bool option_takes_value(std::string_view argument);

std::string_view usage();

}  // namespace sender
