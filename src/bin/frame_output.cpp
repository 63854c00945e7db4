/*
 * Gives the process one FrameOutput on standard output, created on first use and shared by every
 * caller.
 */
#include "src/bin/frame_output.hpp"

#include <unistd.h>

#include "src/fd_writer.hpp"

namespace app {

std::shared_ptr<FrameOutput> FrameOutput::standard_output() {
  static const std::shared_ptr<FrameOutput> output =
      std::make_shared<FrameOutput>(std::make_unique<LiveFdWriter>(STDOUT_FILENO));
  return output;
}

}  // namespace app
