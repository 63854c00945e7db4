/*
 * Helpers for host mode: recognising a launch by a browser extension from its second argument,
 * finding the bundled CA file and the default helper beside the program, and reading the wall
 * clock in whole seconds.
 */
#include "sender/src/bridge.hpp"

#include <sys/stat.h>

#include <chrono>

namespace bridge {

namespace {

constexpr std::string_view kExtensionOrigin = "chrome-extension://";

bool names_regular_file(const std::filesystem::path& path) {
  struct stat status {};
  // stat follows symbolic links; a directory or missing file gives false.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool is_native_messaging_launch(std::span<const std::string> arguments) {
  // The first element is the program name, so at least two are needed before the origin can be
  // checked.
  return arguments.size() >= 2 && arguments[1].starts_with(kExtensionOrigin);
}

Result<std::filesystem::path> bundled_ca(const std::filesystem::path& program) {
  if (!program.has_parent_path()) return fail("executable has no directory");
  const auto folder = program.parent_path();
  // Joined as written: "../Resources" is the layout of a bundle, not a path to tidy up.
  for (const auto& candidate :
       {folder / kCaFileName, folder / (std::string("../Resources/") + std::string(kCaFileName))}) {
    // The file beside the program is preferred; the bundle folder is tried only when it is absent.
    if (names_regular_file(candidate)) return candidate;
  }
  return fail("TolvexCA.pem not found next to " + program.string());
}

std::filesystem::path default_encoder_helper_from(const std::filesystem::path& program) {
  // A bare program name has no parent, which leaves just the helper's name.
  return program.parent_path() / kEncoderHelperName;
}

std::uint64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, reported as 0.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace bridge
