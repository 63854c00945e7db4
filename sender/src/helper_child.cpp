/*
 * Runs the encoder helper as a child process and feeds its output to the live session. run_helper
 * spawns it with all three streams piped. Its stdin gets the keyframe and command writer, its
 * stdout a frame reader, and its stderr a relay that echoes lines and records counters in shared
 * EncoderStats. After send_live returns, it closes the requester and frame queue, stops the
 * helper, joins or detaches the readers, and prints a summary. stop_helper and
 * wait_for_natural_exit take a Timer, so their polling can run on any clock.
 */
#include "sender/src/helper_child.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fd.hpp"
#include "sender/src/control.hpp"
#include "sender/src/protocol.hpp"
#include "src/decimal.hpp"
#include "src/unicode_text.hpp"
#include "src/webrtc_source/unicode_text.hpp"

namespace helper_child {

namespace {

using namespace std::chrono_literals;

[[noreturn]] void fatal(const char* reason) {
  std::fprintf(stderr, "%s\n", reason);
  std::abort();
}

template <class Body>
std::thread spawn(Body body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// Failures writing to standard error are ignored.
void write_stderr(std::string line) {
  line += '\n';
  (void)platform::write_all(STDERR_FILENO, std::as_bytes(std::span(line.data(), line.size())));
}

// Echoes each line of the helper's standard error, keeping its counters.
void relay_helper_stderr(platform::UniqueFd pipe, std::shared_ptr<EncoderStats> stats) {
  // A trailing '\r' is dropped from each line. The first line that is not valid UTF-8, or a read
  // error, ends the relay, and no partial line is flushed then. At end of input, a final
  // unterminated line is still handled.
  std::vector<std::byte> buffer(8192);
  std::string pending;
  auto handle = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!unicode_text::is_valid_utf8(line)) return false;
    update_encoder_stats(line, *stats);
    write_stderr(std::string(line));
    return true;
  };
  for (;;) {
    auto got = platform::read_some(pipe.get(), buffer);
    if (!got) return;
    if (*got == 0) break;
    pending.append(reinterpret_cast<const char*>(buffer.data()), *got);
    std::size_t begin = 0;
    for (auto end = pending.find('\n'); end != std::string::npos;
         end = pending.find('\n', begin)) {
      if (!handle(std::string_view(pending).substr(begin, end - begin))) return;
      begin = end + 1;
    }
    // The partial line after the last '\n' is kept for the next read.
    pending.erase(0, begin);
  }
  if (!pending.empty()) handle(pending);
}

// For example, 2.5 gives "2.500".
std::string three_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

// Each white-space-separated token is matched against the four key prefixes, and the first match
// decides. A value that does not parse leaves the counter as it was. A later line overwrites,
// never adds: "encoder_drops=4 foo=1" stores 4.
void update_encoder_stats(std::string_view line, EncoderStats& stats) {
  const std::pair<std::string_view, std::atomic<std::uint64_t>*> counters[] = {
      {"capture_queue_max_depth=", &stats.capture_queue_max_depth},
      {"encoder_max_depth=", &stats.encoder_max_depth},
      {"encoder_drops=", &stats.encoder_drops},
      {"capture_drops=", &stats.capture_drops},
  };
  for (const auto piece : webrtc_source::split_unicode_white_space(line)) {
    for (const auto& [key, counter] : counters) {
      if (!piece.starts_with(key)) continue;
      if (auto value = decimal::parse_u64(piece.substr(key.size())))
        counter->store(*value, std::memory_order_release);
      break;
    }
  }
}

// Flag and value pairs come in fixed order, taking size, rate and bitrate from the chosen
// encoding. Optional flags are appended only when their argument is present.
std::vector<std::string> helper_arguments(const sender::Arguments& arguments,
                                          const pairing::EncodeParameters& encode) {
  std::vector<std::string> list = {
      "--source", arguments.source,
      "--width", std::to_string(encode.width),
      "--height", std::to_string(encode.height),
      "--fps", std::to_string(encode.fps),
      "--bitrate", std::to_string(encode.bitrate),
      "--duration", std::to_string(arguments.duration.count()),
  };
  if (arguments.display_id) {
    list.insert(list.end(), {"--display-id", std::to_string(*arguments.display_id)});
  }
  if (arguments.window_title) {
    // The content size is that of the window as asked, whatever the receiver's limits did.
    list.insert(list.end(),
                {"--window-title", *arguments.window_title, "--content-width",
                 std::to_string(arguments.content_width.value_or(arguments.width)),
                 "--content-height",
                 std::to_string(arguments.content_height.value_or(arguments.height))});
  }
  if (arguments.window_id) {
    list.insert(list.end(), {"--window-id", std::to_string(*arguments.window_id)});
  }
  return list;
}

Timer system_timer() {
  return Timer{std::chrono::steady_clock::now,
               [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

// Checks at least once, then polls every 50 ms. It returns the status once the helper has exited,
// the error if a check fails, and nothing when `limit` passes first.
Result<std::optional<platform::ExitStatus>> wait_for_natural_exit(HelperProcess& helper,
                                                                  std::chrono::seconds limit,
                                                                  const Timer& timer) {
  const auto deadline = timer.now() + limit;
  for (;;) {
    auto status = helper.try_wait();
    if (!status || *status) return status;
    if (timer.now() >= deadline) return std::nullopt;
    timer.sleep(50ms);
  }
}

// With `running` set, the helper gets 1 s to exit on its own; otherwise it is checked once. It is
// then killed and given 5 s more, then killed again and reported as failed. exited_by_itself is
// true only for the first phase.
Result<Stopped> stop_helper(HelperProcess& helper, bool running, const Timer& timer) {
  auto first = running ? wait_for_natural_exit(helper, 1s, timer) : helper.try_wait();
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first) return Stopped{**first, true};
  if (auto killed = helper.kill(); !killed) return std::unexpected(std::move(killed.error()));
  auto second = wait_for_natural_exit(helper, 5s, timer);
  if (!second) return std::unexpected(std::move(second.error()));
  if (*second) return Stopped{**second, false};
  if (auto killed = helper.kill(); !killed) return std::unexpected(std::move(killed.error()));
  return fail("encoder helper did not stop within 5 seconds");
}

// A session error comes first. A helper that exited on its own must have succeeded. A killed
// helper counts as success only when `running` was already false; otherwise the error reads
// "encoder helper exited with …".
Result<void> helper_form_result(const Result<void>& session, const Stopped& stopped,
                                bool running) {
  if (!session) return session;
  if (stopped.exited_by_itself ? stopped.status.success() : !running) return {};
  return fail("encoder helper exited with " + stopped.status.to_string());
}

// The capture and encoder capacities are fixed text; the counters are loaded with acquire.
std::string summary_line(double elapsed_seconds, std::string_view source,
                         const EncoderStats& stats, const queue::Stats& transport) {
  const auto load = [](const std::atomic<std::uint64_t>& counter) {
    return std::to_string(counter.load(std::memory_order_acquire));
  };
  return "native_sender_summary elapsed_s=" + three_decimals(elapsed_seconds) +
         " source=" + std::string(source) +
         " capture_queue_capacity=3 capture_queue_max_depth=" +
         load(stats.capture_queue_max_depth) +
         " encoder_queue_capacity=6 encoder_max_depth=" + load(stats.encoder_max_depth) +
         " encoder_drops=" + load(stats.encoder_drops) +
         " capture_drops=" + load(stats.capture_drops) +
         " transport_queue_capacity=" + std::to_string(transport.capacity) +
         " transport_queue_max_depth=" + std::to_string(transport.max_depth) +
         " transport_queue_drops=" + std::to_string(transport.drops) +
         " queue_policy=backpressure";
}

Result<void> run_helper(const sender::Arguments& arguments, pairing::Prepared prepared,
                        const webrtc_source::LiveOptions& live) {
  platform::Command command;
  command.program = arguments.encoder_helper;
  command.arguments = helper_arguments(arguments, prepared.encode);
  command.stdin_mode = platform::Stdio::piped;
  command.stdout_mode = platform::Stdio::piped;
  command.stderr_mode = platform::Stdio::piped;
  auto child = platform::Child::spawn(command);
  if (!child) {
    return fail("failed to start encoder helper " + arguments.encoder_helper.string() + ": " +
                child.error().message);
  }

  auto helper_stdin = child->take_stdin();
  if (!helper_stdin) return fail("encoder stdin is unavailable");
  auto requester = control::KeyframeRequester::spawn(
      std::make_unique<control::LivePipeWriter>(std::move(helper_stdin)));
  // The relay thread sends the prepared channel's commands through a copy of the same requester.
  control::spawn_relay(std::move(prepared.commands), requester);

  auto helper_stdout = child->take_stdout();
  if (!helper_stdout) return fail("encoder stdout is unavailable");
  auto helper_stderr = child->take_stderr();
  if (!helper_stderr) return fail("encoder stderr is unavailable");

  auto transport = std::make_shared<protocol::FrameQueue>(1);
  std::thread frame_reader = spawn([pipe = std::move(helper_stdout), transport]() mutable {
    protocol::read_helper_output(std::move(pipe), std::move(transport));
  });
  auto stats = std::make_shared<EncoderStats>();
  std::thread stderr_reader = spawn([pipe = std::move(helper_stderr), stats]() mutable {
    relay_helper_stderr(std::move(pipe), std::move(stats));
  });

  const auto start = std::chrono::steady_clock::now();
  const auto session = webrtc_source::send_live(
      live, *transport,
      [&requester]() -> Result<void> {
        requester.request();
        return {};
      },
      control::RUNNING);

  // Closing the requester drops what waits and closes the helper's stdin; closing the queue ends
  // frame delivery.
  std::move(requester).close();
  transport->close();
  // Read once, so stop_helper and helper_form_result judge the same value.
  const bool running = control::RUNNING.load(std::memory_order_acquire);
  LiveHelperProcess process(*child);
  auto stopped = stop_helper(process, running);
  if (!stopped) {
    // Whatever still holds the pipes ends with the process, which does not wait for the helper.
    child->abandon();
    frame_reader.detach();
    stderr_reader.detach();
    return std::unexpected(std::move(stopped.error()));
  }

  // Joined only after the helper has stopped, once its pipes reach end of input.
  frame_reader.join();
  stderr_reader.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  write_stderr(summary_line(elapsed, arguments.source, *stats, transport->stats()));
  // The summary is written even when the session failed.
  return helper_form_result(session, *stopped, running);
}

}  // namespace helper_child
