#include "platform/temporary_directory.hpp"

#include <cstdlib>

namespace platform {

std::filesystem::path temporary_directory() {
  const char* folder = std::getenv("TMPDIR");
  if (folder != nullptr && *folder != '\0') return folder;
  return "/tmp";
}

}  // namespace platform
