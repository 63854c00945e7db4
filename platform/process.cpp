/*
 * Starts child processes with posix_spawn and tracks each one until it is reaped. spawn builds
 * file actions that connect each standard stream to a new pipe, to /dev/null or to the parent's
 * own descriptor. It resets SIGPIPE and the signal mask for the child, then runs the program with
 * the parent's environment. A Child owns the pid, the parent's pipe ends and the exit status.
 * wait, try_wait and wait_for all reap through waitpid and store the result through remember;
 * after that, kill and the destructor do nothing. A Child that is destroyed or overwritten while
 * still unreaped is sent SIGKILL and reaped first.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

// The parent's environment, passed unchanged to posix_spawn.
extern char** environ;

namespace platform {

Result<std::filesystem::path> current_executable() {
  std::error_code error;
  // On Linux, /proc/self/exe is a symbolic link to the running executable. A failure returns the
  // error_code's message.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

// The disposition applies to the whole process; spawn puts SIGPIPE back to its default in each
// child.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

std::string format_exit_code(std::uint32_t code) {
  // Codes with the top bit set are shown in hexadecimal, for example 0x80000001 as "exit code:
  // 0x80000001". The 16-byte buffer holds "0x", eight digits and the terminator.
  if (code >= 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", code);
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code);
}

std::string ExitStatus::to_string() const {
  // A code takes precedence over the signal, so a child we killed with SIGKILL reads "exit code:
  // 1".
  if (code) return format_exit_code(*code);
  return "signal: " + std::to_string(signal);
}

namespace {

// A pipe whose ends sit above the standard descriptors, so that the dup2 calls in the child
// can never overwrite one another even when our own standard streams are closed.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  // Beyond the reason given above, dup2 onto the same number does nothing and would leave
  // close-on-exec set, so the child would lose the stream. Ends above 2 always get a real copy,
  // which has close-on-exec cleared.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(error_text(errno));
  UniqueFd raw[2] = {UniqueFd(ends[0]), UniqueFd(ends[1])};
  UniqueFd high[2];
  for (int i = 0; i < 2; ++i) {
    if (raw[i].get() > 2) {
      high[i] = std::move(raw[i]);
      continue;
    }
    // This takes the lowest free descriptor of 3 or more. The low original stays in raw and is
    // dropped with it when the function returns.
    const int moved = ::fcntl(raw[i].get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(error_text(errno));
    high[i] = UniqueFd(moved);
  }
  return std::pair{std::move(high[0]), std::move(high[1])};
}

// Owns the actions, so every early return from spawn destroys them.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

Result<Child> Child::spawn(const Command& command) {
  FileActions actions;
  Child child;
  // Child ends of the pipes; closed here once the child holds its copies.
  UniqueFd child_ends[3];
  // The index of each entry is the target descriptor number: 0, 1 or 2.
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int target = 0; target < 3; ++target) {
    int error = 0;
    if (modes[target] == Stdio::piped) {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      auto& [read_end, write_end] = *pipe;
      // On stdin the child reads and the parent writes; on stdout and stderr it is the reverse.
      const bool child_reads = target == 0;
      child_ends[target] = std::move(child_reads ? read_end : write_end);
      *parent_ends[target] = std::move(child_reads ? write_end : read_end);
      error = ::posix_spawn_file_actions_adddup2(actions.get(), child_ends[target].get(), target);
    } else if (modes[target] == Stdio::null) {
      // inherit adds no action, so the child keeps the parent's descriptor for that stream.
      error = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                 target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (error != 0) return fail(error_text(error));
  }

  // We ignore SIGPIPE ourselves; the child starts with the default disposition and mask.
  SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  ::posix_spawnattr_setsigmask(attributes.get(), &empty);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The arguments are borrowed from `command`, which outlives the call. The const_cast only meets
  // posix_spawn's char* const[] parameter.
  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : command.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // glibc's posix_spawn waits for the exec, so a program that cannot run fails here.
  pid_t pid = -1;
  // posix_spawn does not search PATH, so a bare program name is resolved against the current
  // directory.
  const int error =
      ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (error != 0) return fail(error_text(error));
  // The pid is set only on success. A failed spawn leaves it at -1, so the destructor neither
  // kills nor waits, and the parent's pipe ends close with `child`.
  child.pid_ = pid;
  return child;
}

// Setting the source's pid to -1 keeps the moved-from destructor from killing or waiting on the
// process.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      killed_(other.killed_),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child this object held is killed and reaped before it is replaced.
    if (pid_ >= 0 && !status_) {
      (void)kill();
      (void)wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    killed_ = other.killed_;
    status_ = std::move(other.status_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ < 0 || status_) return;
  (void)kill();
  (void)wait();
}

// waitpid is called without WUNTRACED, so the status is always a normal exit or a termination by
// signal.
ExitStatus Child::remember(int wait_status) {
  ExitStatus status;
  if (WIFEXITED(wait_status)) {
    status.code = static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    status.signal = WTERMSIG(wait_status);
    // Reported like a terminated process elsewhere: our own kill is exit code 1.
    if (killed_ && status.signal == SIGKILL) status.code = 1;
  }
  status_ = status;
  return status;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  int wait_status = 0;
  // EINTR is retried. Any other failure is returned without storing a status, so a later wait
  // tries again.
  while (::waitpid(pid_, &wait_status, 0) < 0) {
    if (errno != EINTR) return fail(error_text(errno));
  }
  return remember(wait_status);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  int wait_status = 0;
  for (;;) {
    // With WNOHANG, waitpid returns 0 while the child still runs and -1 on failure.
    const pid_t done = ::waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_) return remember(wait_status);
    if (done == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return fail(error_text(errno));
  }
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  // This polls at most every 5 ms, and the last sleep is shortened to end at the deadline. A zero
  // limit asks exactly once.
  for (;;) {
    auto status = try_wait();
    if (!status || *status) return status;
    const auto now = Clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(
        std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(5)));
  }
}

Result<void> Child::kill() {
  // Once the child is reaped its pid may belong to another process, so no signal is sent. killed_
  // is set only after a successful kill, which makes remember report code 1.
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return fail(error_text(errno));
  killed_ = true;
  return {};
}

}  // namespace platform
