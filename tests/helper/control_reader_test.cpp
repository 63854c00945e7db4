/*
 * Tests the helper's control channel. apply_control_line turns one text command into changes of
 * the shared atomics and an optional announcement line, and read_control_lines feeds it lines
 * taken from a file descriptor until end of input. Pipe gives a real descriptor whose write end a
 * test closes to end the reader. peak_memory_kib measures how much the process grows while the
 * reader skips an unending line.
 */
#include "src/bin/control_reader.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  // pipe() fills the two adjacent int members as its read end and write end.
  Pipe() { EXPECT_EQ(::pipe(&read_end), 0); }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  void write(std::string_view text) {
    ASSERT_EQ(::write(write_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_writer() {
    ::close(write_end);
    write_end = -1;
  }
};

// The most memory this process has held so far, in KiB.
long peak_memory_kib() {
  rusage usage{};
  EXPECT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  // ru_maxrss is a high-water mark, so a difference between two readings shows only growth beyond
  // the earlier peak.
  return usage.ru_maxrss;
}

}  // namespace

TEST(ControlReader, CommandsChangeTheSharedValuesAndAnnounceThemselves) {
  app::SharedControls controls;
  // CROP changes the size without asking for a keyframe, while RESUME asks for one. KEYFRAME sets
  // the flag but announces nothing.
  EXPECT_EQ(app::apply_control_line("CROP 1280 720\n", controls), "capture_window crop=1280x720");
  EXPECT_EQ(controls.content_size->load(), app::pack_content_size(1280, 720));
  EXPECT_FALSE(controls.keyframe_requested->load());

  EXPECT_EQ(app::apply_control_line("PAUSE\n", controls), "capture_window paused=true");
  EXPECT_TRUE(controls.paused->load());
  EXPECT_FALSE(controls.keyframe_requested->load());

  EXPECT_EQ(app::apply_control_line("RESUME\n", controls), "capture_window paused=false");
  EXPECT_FALSE(controls.paused->load());
  EXPECT_TRUE(controls.keyframe_requested->load()) << "a resume starts with a keyframe";

  controls.keyframe_requested->store(false);
  EXPECT_EQ(app::apply_control_line("KEYFRAME\n", controls), std::nullopt);
  EXPECT_TRUE(controls.keyframe_requested->load());

  // A crop of 1 by 1 and lower-case commands are refused and leave the earlier size in place.
  EXPECT_EQ(app::apply_control_line("CROP 1 1\n", controls), std::nullopt);
  EXPECT_EQ(app::apply_control_line("pause\n", controls), std::nullopt);
  EXPECT_EQ(controls.content_size->load(), app::pack_content_size(1280, 720));
}

TEST(ControlReader, ReadsLinesAcrossReadsAndTakesALastLineWithoutLineFeed) {
  app::SharedControls controls;
  Pipe pipe;
  // The writes split CROP across two reads and leave PAUSE without a line feed; it is taken when
  // the writer closes. The bogus line is skipped.
  pipe.write("CROP 640");
  pipe.write(" 480\nbogus\nPA");
  pipe.write("USE");
  pipe.close_writer();
  app::read_control_lines(pipe.read_end, controls);
  EXPECT_EQ(controls.content_size->load(), app::pack_content_size(640, 480));
  EXPECT_TRUE(controls.paused->load());
}

// A writer that never ends its line cannot fill the reader's memory: the line is skipped and the
// next one still counts.
TEST(ControlReader, SkipsALineThatDoesNotEndWithoutHoldingIt) {
  app::SharedControls controls;
  Pipe pipe;
  constexpr long written_kib = 16 * 1024;
  const long before = peak_memory_kib();
  // The writer runs on its own thread because 16 MiB cannot sit in the pipe before the reader
  // starts. The 256 chunks of 64 KiB form one line that only the final line feed ends.
  std::thread writer([&] {
    const std::string chunk(64 * 1024, 'x');
    for (long kib = 0; kib < written_kib; kib += 64) pipe.write(chunk);
    pipe.write("\nPAUSE\n");
    pipe.close_writer();
  });
  app::read_control_lines(pipe.read_end, controls);
  writer.join();
  EXPECT_TRUE(controls.paused->load());
  // Growth must stay under half of what was written, that is under 8 MiB.
  EXPECT_LT(peak_memory_kib() - before, written_kib / 2) << "KiB more at the peak";
}
