#pragma once

// A child process for tests: started with fork and exec (never a shell), optionally with
// pipes to its standard input and output, and killed and reaped when the object goes away,
// also when a test fails half-way. The child gets SIGKILL if the test process dies first.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> extra_environment;  // "NAME=value" entries added to ours
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool quiet_stderr = false;  // send the child's standard error to /dev/null
    std::vector<int> inherit_fds;  // descriptors the child keeps (close-on-exec cleared)
  };

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
      stdin_ = std::exchange(other.stdin_, -1);
      stdout_ = std::exchange(other.stdout_, -1);
      buffer_ = std::move(other.buffer_);
      status_ = other.status_;
    }
    return *this;
  }
  ~ChildProcess() { stop(); }

  // `program` is a path, or a bare name looked up in PATH.
  static ChildProcess spawn(const std::string& program, const std::vector<std::string>& args,
                            const Options& options) {
    const std::string path = resolve(program);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    for (const std::string& extra : options.extra_environment) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
      environment.push_back(extra);
    }
    std::vector<std::string> argv_storage{path};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw_errno("pipe");
    if (options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno("pipe");
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (in_pipe[0] >= 0) ::dup2(in_pipe[0], 0);
      if (out_pipe[1] >= 0) ::dup2(out_pipe[1], 1);
      if (options.quiet_stderr) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
      }
      for (int fd : options.inherit_fds) ::fcntl(fd, F_SETFD, 0);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ChildProcess child;
    child.pid_ = pid;
    if (in_pipe[0] >= 0) {
      ::close(in_pipe[0]);
      child.stdin_ = in_pipe[1];
    }
    if (out_pipe[1] >= 0) {
      ::close(out_pipe[1]);
      child.stdout_ = out_pipe[0];
    }
    return child;
  }

  pid_t pid() const { return pid_; }

  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (stdin_ < 0 || ::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to the child's input");
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // One line of the child's output without its newline; nullopt at end of output or timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (stdout_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd fd{stdout_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Waits for the child to end by itself; its wait status, or nullopt on timeout.
  std::optional<int> wait_for(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        return status_;
      }
      if (done < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGTERM, a grace period, then SIGKILL; always reaps.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
    if (pid_ <= 0) return;
    if (!status_) {
      ::kill(pid_, SIGTERM);
      if (!wait_for(grace)) {
        ::kill(pid_, SIGKILL);
        wait_for(std::chrono::milliseconds(10000));
      }
    }
    pid_ = -1;
  }

 private:
  [[noreturn]] static void throw_errno(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }

  static std::string resolve(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= list.size()) {
      const std::size_t end = std::min(list.find(':', start), list.size());
      const std::filesystem::path candidate =
          std::filesystem::path(list.substr(start, end - start)) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
    throw std::runtime_error(program + " is not installed");
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace test_support
