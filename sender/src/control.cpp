/*
 * Carries control text from the sender's standard input to the encoder helper's standard input
 * over detached threads. The stdin watcher rebuilds lines, parses each and pushes its formatted
 * text into a CommandChannel; the relay thread drains that channel into a KeyframeRequester; the
 * writer thread in forward_requests writes queued commands, then any pending keyframe request, to
 * a ByteWriter such as a LivePipeWriter. Each hand-off is a mutex-guarded queue with a condition
 * variable, so producers never wait on the pipe. The channel ends when its sender count drops to
 * zero, and the writer ends on close or on its first failed write.
 */
#include "sender/src/control.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "src/control_command.hpp"

namespace control {

namespace {

[[noreturn]] void fatal(const char* reason) {
  std::fprintf(stderr, "%s\n", reason);
  std::abort();
}

// A failed lock aborts with a message instead of throwing, so callers such as the destructors
// below never see an exception from locking.
std::unique_lock<std::mutex> lock(std::mutex& mutex) {
  try {
    return std::unique_lock(mutex);
  } catch (const std::system_error&) {
    fatal("broken lock");
  }
}

// The thread is detached and nothing joins it, so the body must own everything it uses; it is
// captured by move.
template <class Body>
void spawn_detached(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// The characters are viewed as bytes without a copy, so `text` must stay alive for the call.
Result<void> write_text(ByteWriter& writer, std::string_view text) {
  return writer.write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Lines past this length are dropped rather than held in memory; no real command comes near it.
constexpr std::size_t longest_line = 64 * 1024;

// Unparsable lines are dropped. What is sent is the formatted command, not the raw line, which may
// still end in '\n'. A false return from `send` (receiver gone) is ignored.
void relay_line(std::string_view line, const CommandSender& sender) {
  const auto command = window_share::parse_control_command(line);
  // Keyframes reach the helper only from the send loop.
  if (!command || std::holds_alternative<window_share::Keyframe>(*command)) return;
  sender.send(window_share::format_control_command(*command));
}

}  // namespace

// Retries EINTR and advances past partial writes. If the write failed with EPIPE and no SIGPIPE
// was pending before the call, the one it raised is consumed with a zero-timeout wait. This
// happens before the mask is restored, because restoring first would deliver it.
Result<void> LivePipeWriter::write_all(std::span<const std::uint8_t> bytes) {
  // SIGPIPE is held back on this thread for the write; one raised by it is taken off again.
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t waiting;
  sigpending(&waiting);
  // A SIGPIPE already pending belongs to someone else and must not be swallowed by the wait below.
  const bool already_waiting = sigismember(&waiting, SIGPIPE) == 1;

  int failure = 0;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  if (failure == EPIPE && !already_waiting) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failure != 0) return fail(std::system_category().message(failure));
  return {};
}

KeyframeRequester::KeyframeRequester() : shared_(std::make_shared<Shared>()) {}

// The caller's handle and the thread's copy share one state. The thread's copy is moved into
// forward_requests, which drops its share when it returns.
KeyframeRequester KeyframeRequester::spawn(std::unique_ptr<ByteWriter> writer) {
  KeyframeRequester requester;
  spawn_detached([writer = std::move(writer), handle = requester]() mutable {
    forward_requests(std::move(writer), std::move(handle));
  });
  return requester;
}

// Repeated requests before the writer wakes collapse into one flag. The notify comes after
// unlocking, so the woken writer can take the mutex at once.
void KeyframeRequester::request() const {
  if (!shared_) return;
  {
    auto held = lock(shared_->mutex);
    shared_->pending.keyframe = true;
  }
  shared_->changed.notify_one();
}

void KeyframeRequester::send(std::string command) const {
  if (!shared_) return;
  {
    auto held = lock(shared_->mutex);
    shared_->pending.commands.push_back(std::move(command));
  }
  shared_->changed.notify_one();
}

// Moving `shared_` out leaves this handle empty, so later request or send calls on it return at
// once. Other copies keep their share.
void KeyframeRequester::close() && {
  const auto shared = std::move(shared_);
  if (!shared) return;
  {
    auto held = lock(shared->mutex);
    shared->pending.closed = true;
  }
  shared->changed.notify_one();
}

// Each pass takes everything waiting under the lock, then writes without it. Commands go out
// before the keyframe line of the same batch. For example, send("A"), request(), send("B") before
// a wake-up give "A\nB\nKEYFRAME\n". On a failed write it logs one encoder_control line and stops,
// dropping the rest of the batch.
void forward_requests(std::unique_ptr<ByteWriter> writer, KeyframeRequester requester) {
  const auto shared = std::move(requester.shared_);
  Pending& pending = shared->pending;
  for (;;) {
    bool keyframe = false;
    std::deque<std::string> commands;
    {
      auto held = lock(shared->mutex);
      shared->changed.wait(held, [&] {
        return pending.keyframe || !pending.commands.empty() || pending.closed;
      });
      // What still waits is dropped: the helper is being shut down.
      if (pending.closed) break;
      keyframe = std::exchange(pending.keyframe, false);
      commands.swap(pending.commands);
    }

    // Starts as success, so a batch with only a keyframe still writes it.
    Result<void> written;
    for (auto& command : commands) {
      command += '\n';
      written = write_text(*writer, command);
      if (!written) break;
    }
    if (written && keyframe) written = write_text(*writer, "KEYFRAME\n");
    if (!written) {
      const std::string line = "encoder_control sent=false error=" + written.error().message + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      break;
    }
  }
  // Releasing the writer closes the pipe for a LivePipeWriter, which owns its descriptor, so the
  // helper sees end of input.
  writer.reset();
}

// `senders` counts live CommandSender objects holding this state. `receiver_alive` is cleared by
// the receiver's destructor.
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> texts;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

CommandSender::CommandSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {
  auto held = lock(state_->mutex);
  ++state_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.state_) {}

// The moved-from sender has a null state, and its destructor returns early, so the count stays
// right without changing it here.
CommandSender::CommandSender(CommandSender&& other) noexcept : state_(std::move(other.state_)) {}

// Only the last sender notifies, waking a `receive` that waits on an empty queue so it can return
// nothing.
CommandSender::~CommandSender() {
  if (!state_) return;
  bool last = false;
  {
    auto held = lock(state_->mutex);
    last = --state_->senders == 0;
  }
  if (last) state_->changed.notify_one();
}

bool CommandSender::send(std::string command) const {
  if (!state_) return false;
  {
    auto held = lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->texts.push_back(std::move(command));
  }
  state_->changed.notify_one();
  return true;
}

CommandReceiver::CommandReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

// No notify is needed: senders never wait on `changed`. Clearing frees texts that nobody will
// read.
CommandReceiver::~CommandReceiver() {
  if (!state_) return;
  auto held = lock(state_->mutex);
  state_->receiver_alive = false;
  state_->texts.clear();
}

// Texts still queued are delivered after every sender is gone; nothing is returned only when the
// queue is empty and the count is zero.
std::optional<std::string> CommandReceiver::receive() {
  auto held = lock(state_->mutex);
  state_->changed.wait(held, [&] { return !state_->texts.empty() || state_->senders == 0; });
  if (state_->texts.empty()) return std::nullopt;
  std::string text = std::move(state_->texts.front());
  state_->texts.pop_front();
  return text;
}

// The sender built here is the channel's first counted sender.
CommandChannel make_command_channel() {
  auto state = std::make_shared<ChannelState>();
  return CommandChannel{CommandSender(state), CommandReceiver(state)};
}

// Ends once the channel is drained with no senders left. The requester copy is then destroyed, not
// closed.
void relay_commands(CommandReceiver receiver, KeyframeRequester requester) {
  while (auto command = receiver.receive()) requester.send(std::move(*command));
}

void spawn_relay(CommandReceiver receiver, KeyframeRequester requester) {
  spawn_detached([receiver = std::move(receiver), requester = std::move(requester)]() mutable {
    relay_commands(std::move(receiver), std::move(requester));
  });
}

// Reads 8192-byte chunks and rebuilds lines across them. On EAGAIN it polls until the input is
// readable. Zero bytes or any other read error ends the loop. A line that grows past
// `longest_line` is cleared, and the rest up to its '\n' is skipped without relaying.
void stop_when_closed(int input, std::atomic<bool>& running, CommandSender sender) {
  char buffer[8192];
  std::string line;
  bool skipping = false;
  for (;;) {
    const ssize_t got = ::read(input, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd readable{input, POLLIN, 0};
      ::poll(&readable, 1, -1);
      continue;
    }
    if (got <= 0) break;
    std::string_view rest(buffer, static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      // The piece keeps its '\n' when one was found, so `end == npos` below means the line
      // continues in the next chunk.
      const auto piece = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
      rest.remove_prefix(piece.size());
      if (!skipping) line.append(piece);
      if (line.size() > longest_line) {
        line.clear();
        skipping = true;
      }
      if (end == std::string_view::npos) break;
      if (!skipping) relay_line(line, sender);
      line.clear();
      skipping = false;
    }
  }
  // A last line without a line end is still relayed.
  if (!skipping && !line.empty()) relay_line(line, sender);
  // The release pairs with acquire loads of the flag. Returning then destroys `sender`, lowering
  // the channel's count.
  running.store(false, std::memory_order_release);
}

void spawn_stdin_watcher(int input, CommandSender sender) {
  spawn_detached([input, sender = std::move(sender)]() mutable {
    stop_when_closed(input, RUNNING, std::move(sender));
  });
}

}  // namespace control
