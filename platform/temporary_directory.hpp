#pragma once

#include <filesystem>

namespace platform {

// The folder for temporary files: TMPDIR when it is set and not empty, else /tmp.
std::filesystem::path temporary_directory();

}  // namespace platform
