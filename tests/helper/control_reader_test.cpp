#include "src/bin/control_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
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

}  // namespace

TEST(ControlReader, CommandsChangeTheSharedValuesAndAnnounceThemselves) {
  app::SharedControls controls;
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

  EXPECT_EQ(app::apply_control_line("CROP 1 1\n", controls), std::nullopt);
  EXPECT_EQ(app::apply_control_line("pause\n", controls), std::nullopt);
  EXPECT_EQ(controls.content_size->load(), app::pack_content_size(1280, 720));
}

TEST(ControlReader, ReadsLinesAcrossReadsAndTakesALastLineWithoutLineFeed) {
  app::SharedControls controls;
  Pipe pipe;
  pipe.write("CROP 640");
  pipe.write(" 480\nbogus\nPA");
  pipe.write("USE");
  pipe.close_writer();
  app::read_control_lines(pipe.read_end, controls);
  EXPECT_EQ(controls.content_size->load(), app::pack_content_size(640, 480));
  EXPECT_TRUE(controls.paused->load());
}
