/*
 * Runs the sender on frames from an outside producer. A detached thread reads standard input into
 * a shared FrameQueue and reports its result through a promise. The calling thread holds the
 * stdout lock for the whole session, writes the ready line, and runs send_live, which asks for
 * keyframes by writing to standard output.
 */
#include "sender/src/frames_stdin.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/fd.hpp"
#include "sender/src/control.hpp"
#include "sender/src/protocol.hpp"

namespace frames_stdin {

namespace {

// Goes straight to the descriptor through platform::write_all, not through stdio.
Result<void> write_stdout(std::string_view text) {
  // Unbuffered: each write is on its way at once, so there is nothing left to flush.
  return platform::write_all(STDOUT_FILENO, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace

std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

// The lock is never used; taking it only makes the caller show that it holds stdout_lock.
Result<void> request_keyframe(const std::unique_lock<std::mutex>&) {
  return write_stdout("KEYFRAME\n");
}

std::string ready_line(const pairing::EncodeParameters& encode) {
  return "READY " + std::to_string(encode.width) + " " + std::to_string(encode.height) + " " +
         std::string(pairing::kProfileName);
}

Result<void> run_frames_stdin(const pairing::EncodeParameters& encode,
                              const webrtc_source::LiveOptions& live) {
  // Shared ownership lets the detached reader outlive this function.
  auto transport = std::make_shared<protocol::FrameQueue>(1);
  std::promise<Result<void>> reader_result;
  auto reader_done = reader_result.get_future();
  try {
    std::thread([transport, result = std::move(reader_result)]() mutable {
      protocol::StdinStream input;
      auto read = protocol::read_frames_into_queue(input, *transport);
      if (!read) protocol::report_protocol_error(read.error());
      // The result is set before the queue closes, so a session that ends on that close finds it
      // ready in the zero-time check below.
      result.set_value(std::move(read));
      transport->close();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }

  // Held until the session ends, so no other writer can interleave with the READY and KEYFRAME
  // lines.
  std::unique_lock locked_stdout(stdout_lock());
  if (auto ready = write_stdout(ready_line(encode) + "\n"); !ready) return ready;
  auto session = webrtc_source::send_live(
      live, *transport, [&locked_stdout] { return request_keyframe(locked_stdout); },
      control::RUNNING);
  std::optional<Result<void>> reader;
  // Only a reader that has already finished counts; one still running stays detached. A session
  // error is reported ahead of a reader error.
  if (reader_done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    reader = reader_done.get();
  locked_stdout.unlock();

  if (!session) return session;
  if (reader && !*reader) return *reader;
  return {};
}

}  // namespace frames_stdin
