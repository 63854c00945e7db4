/*
 * Chooses the per-user application data folder from the environment, trying three variables in
 * order and giving nothing when none is usable.
 */
#include "platform/app_data.hpp"

#include <cstdlib>
#include <string_view>

namespace platform {

namespace {

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The view points into the process environment and is copied into a path straight away by each
  // caller below.
  return std::string_view(value);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_directory() {
  // Any set LOCALAPPDATA wins, even an empty one.
  if (auto value = variable("LOCALAPPDATA")) return std::filesystem::path(*value);
  // The base-directory convention says a relative XDG_DATA_HOME is to be ignored.
  if (auto value = variable("XDG_DATA_HOME"); value && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  if (auto home = variable("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local/share";
  }
  return std::nullopt;
}

}  // namespace platform
