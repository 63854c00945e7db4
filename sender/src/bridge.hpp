#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "src/error.hpp"

// The browser's native-messaging host: what the program does when an extension starts it.
namespace bridge {

// The helper program's file name next to ours (no extension on this platform).
inline constexpr std::string_view kEncoderHelperName = "myvornel-wgc-encoder";
inline constexpr std::string_view kCaFileName = "TolvexCA.pem";

// `arguments` includes the program name; the browser puts the extension's origin second.
bool is_native_messaging_launch(std::span<const std::string> arguments);

// "TolvexCA.pem" beside the program, else in "../Resources/" beside it.
Result<std::filesystem::path> bundled_ca(const std::filesystem::path& program);

std::filesystem::path default_encoder_helper_from(const std::filesystem::path& program);

// Whole seconds since the Unix epoch; 0 when the clock is set earlier.
std::uint64_t unix_now();

}  // namespace bridge
