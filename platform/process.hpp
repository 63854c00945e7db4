#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "src/error.hpp"

namespace platform {

// The full path of the running program.
Result<std::filesystem::path> current_executable();

// Both programs call this first: a write to a closed pipe must come back as an error.
void ignore_sigpipe();

enum class Stdio : std::uint8_t {
  inherit,  // the child shares ours
  piped,    // a new pipe; the parent's end is handed out by the Child
  null,     // the null device
};

struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name, passed as they are
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
};

// "exit code: " and the code; in lowercase hexadecimal behind 0x when its top bit is set.
std::string format_exit_code(std::uint32_t code);

struct ExitStatus {
  // The code the child exited with; 1 for a child that we killed; none when a signal that we
  // did not send ended it.
  std::optional<std::uint32_t> code;
  int signal = 0;  // that signal

  bool success() const { return code == 0u; }
  // "exit code: 3", or "signal: 11" for a child a foreign signal ended.
  std::string to_string() const;
};

// A started child process. It is killed and reaped when dropped while still unwaited, so it
// never outlives its owner unnoticed.
class Child {
 public:
  // Starts the program directly (no shell). A program that cannot be executed is reported
  // here, with the system's text.
  static Result<Child> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return pid_; }

  // The parent's ends of the piped streams; empty when the stream was not piped or was taken.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Blocks until the child has exited. Once known, the status is kept and returned again.
  Result<ExitStatus> wait();
  // Asks once, without waiting.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits at most `limit`; none when the child still runs then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // SIGKILL. Does nothing once the child has been waited for.
  Result<void> kill();
  // Lets go of a child that could not be stopped, so that dropping this handle does not wait
  // for it without end.
  void abandon() { pid_ = -1; }

 private:
  Child() = default;
  ExitStatus remember(int wait_status);

  pid_t pid_ = -1;
  bool killed_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

}  // namespace platform
