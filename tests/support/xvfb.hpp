#pragma once

// An Xvfb server for one test: it picks a free display number itself (-displayfd), so tests
// can run side by side, and it is stopped when the object goes away.
//
//   test_support::Xvfb xvfb = test_support::Xvfb::start(1280, 720);
//   auto connection = platform::x11::Connection::open(xvfb.display());
//   auto child = xvfb.spawn("xterm", {"-T", "title"});
//
// `start_resizable` gives a nested Xephyr instead, for tests that resize the screen.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace test_support {

class Xvfb {
 public:
  // `extra_args` go to Xvfb as they are, e.g. {"-extension", "MIT-SHM"} to leave one out.
  static Xvfb start(std::uint32_t width = 640, std::uint32_t height = 480,
                    std::vector<std::string> extra_args = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::vector<std::string> args = {"-screen", "0",
                                      std::to_string(width) + "x" + std::to_string(height) + "x24",
                                      "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    Xvfb server;
    launch(server, "Xvfb", args, {}, timeout);
    return server;
  }

  // Xephyr, a server whose screen RandR can resize (Xvfb refuses), shown in an Xvfb of its own.
  static Xvfb start_resizable(std::uint32_t width, std::uint32_t height,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    Xvfb server;
    server.host_ = std::make_shared<Xvfb>(start(640, 480, {}, timeout));
    launch(server, "Xephyr",
           {"-screen", std::to_string(width) + "x" + std::to_string(height), "-resizeable",
            "-nolisten", "tcp", "-noreset"},
           {"DISPLAY=" + server.host_->display()}, timeout);
    return server;
  }

  const std::string& display() const { return display_; }
  pid_t pid() const { return process_.pid(); }

  // Runs a program (a path, or a name in PATH) with DISPLAY set to this server.
  ChildProcess spawn(const std::string& program, const std::vector<std::string>& args,
                     ChildProcess::Options options = {}) const {
    options.extra_environment.push_back("DISPLAY=" + display_);
    return ChildProcess::spawn(program, args, options);
  }

  void stop() { process_.stop(); }

 private:
  Xvfb() = default;

  // Starts an X server that picks its display number and tells it on a pipe (-displayfd).
  static void launch(Xvfb& server, const std::string& program, std::vector<std::string> args,
                     std::vector<std::string> environment, std::chrono::milliseconds timeout) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ChildProcess::Options options;
    options.quiet_stderr = true;
    options.inherit_fds = {pipe_fds[1]};
    options.extra_environment = std::move(environment);
    args.insert(args.begin(), {"-displayfd", std::to_string(pipe_fds[1])});
    try {
      server.process_ = ChildProcess::spawn(program, args, options);
    } catch (...) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      throw;
    }
    ::close(pipe_fds[1]);

    // The server writes the display number and a newline once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{pipe_fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error(program + " did not report its display in time");
      }
      char chunk[32];
      const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
      if (n <= 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error(program + " ended before it reported its display");
      }
      number.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    server.display_ = ":" + number.substr(0, number.find('\n'));
  }

  std::shared_ptr<Xvfb> host_;  // the server a nested one shows its screen in; stopped last
  ChildProcess process_;
  std::string display_;
};

}  // namespace test_support
