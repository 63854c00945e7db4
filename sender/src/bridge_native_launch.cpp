/*
 * Starts a native share by running the program again as a sender child with piped input and error
 * streams, and returns a share object that writes control commands to the child's input. A
 * detached reader thread turns each line of the child's standard error into a log line and, where
 * one applies, a browser event. Once that stream ends, the thread waits for the exit and sends a
 * final "ended" event. The share and the reader both hold the child through one shared pointer and
 * mutex, so it stays alive until both are done. Stopping closes the input first and kills the
 * child only after the grace period.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "sender/src/bridge_native.hpp"

namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;
// Both the stop loop and the reader poll for the exit at this interval instead of blocking, so
// neither holds the mutex while it waits.
constexpr std::chrono::milliseconds kPollInterval{50};
// How long stop waits, after closing the input, for the child to end by itself before killing it.
constexpr std::chrono::seconds kStopGrace{8};
constexpr std::size_t kReadBuffer = 8192;

// The child, shared by the share and its reader thread; each holds the lock for one question
// or one kill at a time.
struct SharedChild {
  explicit SharedChild(platform::Child started) : child(std::move(started)) {}
  std::mutex mutex;
  platform::Child child;
};

// Our own address on the way to `destination`. Connecting a UDP socket sends nothing.
Result<platform::IpAddress> local_address_toward(const platform::SocketAddress& destination) {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(platform::error_text(errno));
  sockaddr_storage storage{};
  const socklen_t any_length =
      platform::SocketAddress{platform::IpAddress::unspecified_v4(), 0}.to_sockaddr(storage);
  // Binding to the unspecified address with port zero and then connecting lets the kernel pick the
  // outgoing interface; getsockname below reports the address it chose for the route.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&storage), any_length) != 0) {
    return fail(platform::error_text(errno));
  }
  const socklen_t length = destination.to_sockaddr(storage);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return fail(platform::error_text(errno));
  }
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return fail(platform::error_text(errno));
  }
  auto address =
      platform::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&local),
                                             local_length);
  if (!address) return fail("local address has an unknown family");
  return address->ip;
}

class LiveShare final : public NativeShare {
 public:
  LiveShare(platform::UniqueFd input, std::shared_ptr<SharedChild> child)
      : input_(std::move(input)), child_(std::move(child)) {}

  Result<void> control(const window_share::ControlCommand& command) override {
    // After stop has reset the input, control answers with an error instead of writing.
    if (!input_) return fail("native share input is closed");
    // One command per line; the newline lets the child split the commands.
    const std::string line = window_share::format_control_command(command) + "\n";
    return platform::write_all(input_.get(), std::as_bytes(std::span(line)));
  }

  void stop() override {
    // A sender started with "--stop-on-stdin-close" ends its share when its input closes.
    input_.reset();
    const auto deadline = Clock::now() + kStopGrace;
    for (;;) {
      // Past the deadline the child is killed under the lock and stop returns; the kill's result
      // is ignored.
      if (Clock::now() >= deadline) {
        const std::lock_guard lock(child_->mutex);
        (void)child_->child.kill();
        return;
      }
      {
        const std::lock_guard lock(child_->mutex);
        auto status = child_->child.try_wait();
        // A failed wait ends the loop just like an exit; only an empty optional, meaning still
        // running, keeps polling.
        if (!status || *status) return;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }

 private:
  platform::UniqueFd input_;
  std::shared_ptr<SharedChild> child_;
};

// Writes nothing when the log could not be opened, and drops write errors so logging trouble never
// halts the reader.
void log_line(const platform::UniqueFd& log, std::string line) {
  if (!log) return;
  line += '\n';
  (void)platform::write_all(log.get(), std::as_bytes(std::span(line)));
}

// Reads the child's diagnostics into the log and the browser's events, then reports the end.
void read_share(platform::UniqueFd errors, platform::UniqueFd log, EventSink events,
                std::shared_ptr<SharedChild> child) {
  // Keeps the text after "error: " from the latest such line, for the reason of the ended event;
  // "error: pairing refused" gives "pairing refused". It stays empty if the child printed no such
  // line.
  std::string last_error;
  auto take = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    log_line(log, line);
    if (line.starts_with("error: ")) last_error = line.substr(7);
    if (auto event = native_event_for_line(line)) events(*event);
  };
  std::vector<std::byte> buffer(kReadBuffer);
  std::string pending;
  for (;;) {
    auto count = platform::read_some(errors.get(), buffer);
    // A read error ends the loop the same way as end of file.
    if (!count || *count == 0) break;
    pending.append(reinterpret_cast<const char*>(buffer.data()), *count);
    // Hands over each complete line and keeps the rest: pending "a\nb" yields "a" and keeps "b"
    // for the next read.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      take(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  // A final line with no newline is still taken.
  if (!pending.empty()) take(std::move(pending));
  errors.reset();

  bool ok = false;
  for (;;) {
    {
      const std::lock_guard lock(child->mutex);
      auto status = child->child.try_wait();
      // If waiting fails, ok stays false.
      if (!status) break;
      if (*status) {
        ok = (*status)->success();
        break;
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  events(Json{{"event", "ended"}, {"ok", ok}, {"reason", last_error}, {"type", "native-event"}});
}

}  // namespace

Result<std::unique_ptr<NativeShare>> LiveNative::start(const NativeRequest& request,
                                                       EventSink events) {
  // The local address is found before spawning, so an unreachable destination fails without
  // starting a child.
  auto local = local_address_toward(request.destination);
  if (!local) return std::unexpected(local.error());
  platform::Command command;
  command.program = program_;
  command.arguments = native_arguments(request, *local, ca_file_);
  command.stdin_mode = platform::Stdio::piped;
  // Standard output is discarded; only standard error carries lines back.
  command.stdout_mode = platform::Stdio::null;
  command.stderr_mode = platform::Stdio::piped;
  auto child = platform::Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  // Both pipe ends are taken before the child moves into the shared holder.
  auto input = child->take_stdin();
  auto errors = child->take_stderr();
  auto shared = std::make_shared<SharedChild>(std::move(*child));
  // The detached thread owns the error stream, the log, the sink and its own share of the child,
  // so it can outlive the returned share; when the log cannot be opened, lines are simply not
  // logged.
  std::thread(read_share, std::move(errors), open_share_log(log_path_), std::move(events), shared)
      .detach();
  return std::make_unique<LiveShare>(std::move(input), std::move(shared));
}

}  // namespace bridge
