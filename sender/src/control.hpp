#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/fd.hpp"
#include "src/byte_writer.hpp"
#include "src/error.hpp"

namespace control {

// The sender's running flag: true at start, cleared once when its standard input closes (with
// --stop-on-stdin-close). Never set again.
inline std::atomic<bool> RUNNING{true};

// Owns the write end of a pipe (the helper's standard input) and closes it when destroyed. A
// reader that has gone away is a write error, never a SIGPIPE, whatever the process does with
// that signal.
class LivePipeWriter final : public ByteWriter {
 public:
  explicit LivePipeWriter(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  Result<void> write_all(std::span<const std::uint8_t> bytes) override;

 private:
  platform::UniqueFd fd_;
};

// What waits for the writer thread.
struct Pending {
  // Control lines without line end, in the order they were sent.
  std::deque<std::string> commands;
  // Any number of requests before the writer next looks count as one.
  bool keyframe = false;
  bool closed = false;
};

// A shared handle to the one writer of the helper's standard input. Copies share the state,
// which lives as long as any handle; `request` and `send` never wait for the pipe.
class KeyframeRequester {
 public:
  // A fresh state with no writer yet: `forward_requests` is to be run with a copy.
  KeyframeRequester();

  // Starts the writer thread (unnamed, never joined) over `writer` and returns a handle to it.
  static KeyframeRequester spawn(std::unique_ptr<ByteWriter> writer);

  void request() const;
  void send(std::string command) const;
  // Tells the writer to drop what waits and close its writer; this handle is released.
  void close() &&;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    Pending pending;
  };

  friend void forward_requests(std::unique_ptr<ByteWriter> writer, KeyframeRequester requester);

  std::shared_ptr<Shared> shared_;
};

// The writer thread's body: writes queued commands, then a waiting keyframe request, until the
// requester is closed or a write fails; then releases `writer`.
void forward_requests(std::unique_ptr<ByteWriter> writer, KeyframeRequester requester);

// The control channel from the stdin watcher to the relay thread: unbounded, many senders,
// one receiver.
struct ChannelState;

class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<ChannelState> state);
  CommandSender(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept;
  CommandSender& operator=(const CommandSender&) = delete;
  CommandSender& operator=(CommandSender&&) = delete;
  ~CommandSender();

  // False when the receiver is gone; the text is dropped then.
  bool send(std::string command) const;

 private:
  std::shared_ptr<ChannelState> state_;
};

class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<ChannelState> state);
  CommandReceiver(CommandReceiver&& other) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) = delete;
  ~CommandReceiver();

  // The next text in order; nothing once it is empty and every sender is gone.
  std::optional<std::string> receive();

 private:
  std::shared_ptr<ChannelState> state_;
};

struct CommandChannel {
  CommandSender sender;
  CommandReceiver receiver;
};
CommandChannel make_command_channel();

// The relay thread's body: hands every text from the channel to the requester, in order, until
// every sender is gone.
void relay_commands(CommandReceiver receiver, KeyframeRequester requester);
// Starts it on an unnamed thread that is never joined.
void spawn_relay(CommandReceiver receiver, KeyframeRequester requester);

// The stdin watcher's body: relays each crop, pause and resume line of `input` (a descriptor it
// does not own) in its canonical text; at the end of input or a read failure, clears `running`.
void stop_when_closed(int input, std::atomic<bool>& running, CommandSender sender);
// Starts it over `input` and RUNNING on an unnamed thread that is never joined.
void spawn_stdin_watcher(int input, CommandSender sender);

}  // namespace control
