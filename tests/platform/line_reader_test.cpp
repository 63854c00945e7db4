/*
 * Feeds text through a pipe into platform::read_lines and checks which lines reach the callback.
 * Each line keeps its line end, a last unterminated line is still delivered, and a line longer
 * than the limit is dropped whole, even across many reads. without_line_end is checked on its own.
 */
#include "platform/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fd.hpp"

namespace {

// Everything `text` holds, read back as lines through a pipe.
std::vector<std::string> lines_of(const std::string& text, std::size_t longest) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  platform::UniqueFd read_end(ends[0]);
  // Writes from another thread, so a text larger than the pipe's buffer does not stall the read on
  // this one; the write end moves into the lambda and is not held here.
  std::thread writer([fd = platform::UniqueFd(ends[1]), &text] {
    (void)platform::write_all(fd.get(), std::as_bytes(std::span(text)));
  });
  std::vector<std::string> lines;
  platform::read_lines(read_end.get(), [&](std::string_view line) { lines.emplace_back(line); },
                       longest);
  writer.join();
  return lines;
}

}  // namespace

TEST(ReadLines, HandsOverEveryLineWithItsEndAndALastOneWithout) {
  EXPECT_EQ(lines_of("one\ntwo\r\n\nlast", 100),
            (std::vector<std::string>{"one\n", "two\r\n", "\n", "last"}));
  EXPECT_TRUE(lines_of("", 100).empty());
}

TEST(ReadLines, SkipsOverlongLinesWholeAcrossReadsAndGoesOn) {
  // Far beyond one read's buffer, with and without a line end.
  const std::string huge(100000, 'x');
  EXPECT_EQ(lines_of(huge + "\nPAUSE\n" + huge, 1000), (std::vector<std::string>{"PAUSE\n"}));
  // The limit counts the line end: 9 y plus a feed is 10 bytes and passes at limit 10, while 10 y
  // plus a feed is 11 bytes and is dropped.
  EXPECT_EQ(lines_of(std::string(9, 'y') + "\n", 10), (std::vector<std::string>{"yyyyyyyyy\n"}));
  EXPECT_TRUE(lines_of(std::string(10, 'y') + "\n", 10).empty());
}

TEST(WithoutLineEnd, RemovesTheFeedAndACarriageReturnBeforeIt) {
  EXPECT_EQ(platform::without_line_end("a\r\n"), "a");
  EXPECT_EQ(platform::without_line_end("a\n"), "a");
  EXPECT_EQ(platform::without_line_end("a\r"), "a");
  // Only one carriage return is removed: the one just before the feed.
  EXPECT_EQ(platform::without_line_end("a\r\r\n"), "a\r");
  EXPECT_EQ(platform::without_line_end(""), "");
}
