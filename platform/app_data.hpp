#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The per-user folder for application data: LOCALAPPDATA when set (an empty value gives an
// empty path), else XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// Nothing when none of them is usable.
std::optional<std::filesystem::path> local_app_data_directory();

}  // namespace platform
