/*
 * Spawns real processes through platform::Child to check piping, inheriting and nulling of
 * streams, and passing arguments without a shell. It also covers start errors, waiting with and
 * without a limit, exit codes against signals, cleanup when a Child is dropped, pipe ends kept out
 * of other children, and SIGPIPE handling. Each pipe end is handed out once by the take_ calls.
 * The tests close stdin before reading output so the child sees end of input, and read output
 * before waiting.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace std::chrono_literals;
using platform::Child;
using platform::Command;
using platform::Stdio;

namespace {

// Reads until read_some reports end of file (0); on an error it fails the test and returns what it
// had so far.
std::string read_all(const platform::UniqueFd& fd) {
  std::string text;
  std::byte buffer[4096];
  for (;;) {
    auto got = platform::read_some(fd.get(), buffer);
    EXPECT_TRUE(got) << got.error().message;
    if (!got || *got == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

void write_text(const platform::UniqueFd& fd, std::string_view text) {
  ASSERT_TRUE(platform::write_all(fd.get(), std::as_bytes(std::span(text.data(), text.size()))));
}

// Runs script through /bin/sh -c, with all three streams inherited unless others are given.
Command shell(std::string script, Stdio in = Stdio::inherit, Stdio out = Stdio::inherit,
              Stdio err = Stdio::inherit) {
  return Command{"/bin/sh", {"-c", std::move(script)}, in, out, err};
}

}  // namespace

TEST(Child, PipesAllThreeStreams) {
  // cat copies stdin to stdout, then the shell writes to stderr and exits with 3.
  auto child =
      Child::spawn(shell("cat; echo oops >&2; exit 3", Stdio::piped, Stdio::piped, Stdio::piped));
  ASSERT_TRUE(child) << child.error().message;
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  ASSERT_TRUE(in && out && err);
  EXPECT_FALSE(child->take_stdin()) << "a stream is handed out once";
  write_text(in, "hello\n");
  // Closing stdin lets cat reach end of input and the script finish; without it, read_all(out)
  // would block.
  in.reset();
  EXPECT_EQ(read_all(out), "hello\n");
  // stdout is read to its end before stderr; both outputs are a few bytes, so neither pipe fills
  // while the other is read.
  EXPECT_EQ(read_all(err), "oops\n");
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3u);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->to_string(), "exit code: 3");
  // The status is remembered: asking again gives it back, and a kill is a no-op now.
  EXPECT_EQ(child->try_wait()->value().code, 3u);
  // Once the child has been reaped, kill still reports success.
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(child->wait()->code, 3u);
}

TEST(Child, InheritsOrNullsStreams) {
  // CaptureStdout redirects this process's standard output, which the inherited child writes to,
  // so the child's echo ends up in the capture.
  testing::internal::CaptureStdout();
  auto inherited = Child::spawn(shell("echo inherited"));
  ASSERT_TRUE(inherited);
  EXPECT_TRUE(inherited->wait()->success());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "inherited\n");
  EXPECT_FALSE(inherited->take_stdout());

  // A null stdin gives cat immediate end of input, so it prints nothing and exits successfully.
  auto nulled = Child::spawn(Command{"/bin/cat", {}, Stdio::null, Stdio::piped, Stdio::inherit});
  ASSERT_TRUE(nulled);
  EXPECT_EQ(read_all(nulled->take_stdout()), "");
  EXPECT_TRUE(nulled->wait()->success());
}

TEST(Child, PassesArgumentsWithoutAShell) {
  auto child =
      Child::spawn(Command{"/bin/echo", {"a b", "$HOME", "*", ""}, Stdio::inherit, Stdio::piped});
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(child->take_stdout()), "a b $HOME * \n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Child, ReportsAFailedStartAtOnce) {
  auto missing = Child::spawn(Command{"/nonexistent/helper", {}});
  ASSERT_FALSE(missing);
  // spawn itself reports the failed exec, with the system's text for the error.
  EXPECT_EQ(missing.error().message, "No such file or directory");
  auto not_executable = Child::spawn(Command{MYVORNEL_SOURCE_DIR "/CMakeLists.txt", {}});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().message, "Permission denied");
}

TEST(Child, WaitsWithALimitAndReportsOurKillAsExitCodeOne) {
  auto child = Child::spawn(Command{"/bin/sleep", {"30"}});
  ASSERT_TRUE(child);
  // wait_for yields an empty optional when the limit passes with the child still running; try_wait
  // gives the same without waiting.
  auto status = child->wait_for(100ms);
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
  EXPECT_FALSE(child->try_wait().value());
  ASSERT_TRUE(child->kill());
  status = child->wait_for(10s);
  ASSERT_TRUE(status && *status);
  // A child killed through this Child reports exit code 1, not the signal.
  EXPECT_EQ((*status)->code, 1u);
  EXPECT_EQ((*status)->to_string(), "exit code: 1");

  auto quick = Child::spawn(shell("exit 0"));
  ASSERT_TRUE(quick);
  status = quick->wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
}

TEST(Child, ASignalWeDidNotSendIsNoExitCode) {
  // The shell sends SIGTERM to itself, so the status carries the signal and no exit code.
  auto child = Child::spawn(shell("kill -TERM $$"));
  ASSERT_TRUE(child);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->to_string(), "signal: 15");
}

TEST(Child, IsKilledAndReapedWhenDropped) {
  pid_t pid;
  {
    auto child = Child::spawn(Command{"/bin/sleep", {"30"}});
    ASSERT_TRUE(child);
    pid = child->id();
  }
  // kill with signal 0 only checks that the process exists, and it still succeeds on an unreaped
  // zombie. A failure here therefore shows the child was killed and reaped when it went out of
  // scope.
  EXPECT_NE(::kill(pid, 0), 0) << "no process, not even a zombie, is left";
}

TEST(Child, PipeEndsDoNotLeakIntoOtherChildren) {
  auto reader = Child::spawn(Command{"/bin/cat", {}, Stdio::piped, Stdio::piped});
  ASSERT_TRUE(reader);
  // Started while the first child's pipes are open; it must hold none of them.
  auto bystander = Child::spawn(Command{"/bin/sleep", {"30"}});
  ASSERT_TRUE(bystander);
  reader->take_stdin().reset();
  EXPECT_EQ(read_all(reader->take_stdout()), "");
  const auto status = reader->wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
}

TEST(Child, StartsWithSigpipeAtItsDefaultAndWeGetWriteErrors) {
  // With SIGPIPE ignored here, a write to a pipe with no reader fails with EPIPE instead of ending
  // this process, yet the child must start with SIGPIPE at its default.
  platform::ignore_sigpipe();
  auto child = Child::spawn(
      Command{"/bin/grep", {"^SigIgn", "/proc/self/status"}, Stdio::inherit, Stdio::piped});
  ASSERT_TRUE(child);
  const auto line = read_all(child->take_stdout());
  ASSERT_TRUE(child->wait()->success());
  // SigIgn in /proc/self/status is a hexadecimal mask of ignored signals, bit n-1 for signal n;
  // grep reads its own status, so the mask is the child's.
  const auto ignored = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;

  auto closed = Child::spawn(Command{"/bin/true", {}, Stdio::piped});
  ASSERT_TRUE(closed);
  auto in = closed->take_stdin();
  // true exits without reading, so after the wait nothing holds the read end of in.
  ASSERT_TRUE(closed->wait()->success());
  const std::string text = "nobody reads this";
  const auto written =
      platform::write_all(in.get(), std::as_bytes(std::span(text.data(), text.size())));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Broken pipe");
}

TEST(ExitStatus, FormatsCodesWithTheTopBitInHexadecimal) {
  EXPECT_EQ(platform::format_exit_code(0), "exit code: 0");
  EXPECT_EQ(platform::format_exit_code(0x7fffffff), "exit code: 2147483647");
  // Codes with the top bit set print in lowercase hexadecimal, all others in decimal.
  EXPECT_EQ(platform::format_exit_code(0x80000000), "exit code: 0x80000000");
  EXPECT_EQ(platform::format_exit_code(0xC0000005), "exit code: 0xc0000005");
}

TEST(CurrentExecutable, IsThisProgram) {
  const auto path = platform::current_executable();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  // Expects the test binary to be built under the name process_test.
  EXPECT_EQ(path->filename(), "process_test");
}
