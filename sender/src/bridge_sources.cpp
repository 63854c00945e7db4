/*
 * Lists capture sources by running a helper with "--list-sources". Two threads read its output and
 * its standard error while the calling thread polls until the output is complete or the timeout
 * has passed. The output must be valid UTF-8 and a JSON object holding "displays" and "windows"
 * arrays. A failed exit turns the collected error lines into the failure's text. Before the
 * listing goes to the browser, limit_listing_size nulls thumbnails from the end, windows first,
 * until the serialized listing fits.
 */
#include "sender/src/bridge_sources.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "sender/src/bridge_relay.hpp"
#include "src/unicode_text.hpp"

namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{50};
constexpr std::size_t kReadBuffer = 8192;

// The helper's standard-error lines, shared with the thread that collects them.
struct ErrorLines {
  // Guards lines: the reader thread appends to them while list may copy them after a failed exit.
  std::mutex mutex;
  std::vector<std::string> lines;
};

// What the output reader hands back once it has finished.
struct OutputResult {
  // Set with release only after text is written, so list's acquire load sees the finished text.
  std::atomic<bool> done{false};
  Result<std::string> text;
};

// Runs detached and holds its own share of the lines, so they stay valid if list returns first.
void read_error_lines(platform::UniqueFd stream, std::shared_ptr<ErrorLines> shared) {
  std::vector<std::byte> buffer(kReadBuffer);
  std::string pending;
  bool recording = true;
  auto keep = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines after one that is not text are no longer kept, but the stream is still drained so
    // that the helper never blocks on a full pipe.
    if (!recording || !unicode_text::is_valid_utf8(line)) {
      recording = false;
      return;
    }
    const std::lock_guard lock(shared->mutex);
    shared->lines.push_back(std::move(line));
  };
  for (;;) {
    auto count = platform::read_some(stream.get(), buffer);
    // A read error or end of file ends collection.
    if (!count || *count == 0) break;
    pending.append(reinterpret_cast<const char*>(buffer.data()), *count);
    // Splits complete lines the same way as the launcher's reader; the remainder waits for more
    // bytes.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      keep(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  // A last line without a newline is kept too.
  if (!pending.empty()) keep(std::move(pending));
}

void read_output(platform::UniqueFd stream, std::shared_ptr<OutputResult> result) {
  std::vector<std::byte> buffer(kReadBuffer);
  std::string text;
  for (;;) {
    auto count = platform::read_some(stream.get(), buffer);
    if (!count) {
      result->text = std::unexpected(count.error());
      break;
    }
    if (*count == 0) {
      // UTF-8 is checked once, on the whole text, so a character split across two reads is not
      // rejected.
      if (unicode_text::is_valid_utf8(text)) {
        result->text = std::move(text);
      } else {
        result->text = fail("stream did not contain valid UTF-8");
      }
      break;
    }
    text.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  result->done.store(true, std::memory_order_release);
}

// Both results are ignored; the wait reaps the killed helper.
void kill_and_reap(platform::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

// Polls for the exit until `deadline`; none when the helper still runs then.
Result<std::optional<platform::ExitStatus>> exit_before(platform::Child& child,
                                                        Clock::time_point deadline) {
  for (;;) {
    auto status = child.try_wait();
    // A wait error or an exit status returns at once; an empty optional means the helper was still
    // running at the deadline.
    if (!status || *status) return status;
    if (Clock::now() >= deadline) return std::optional<platform::ExitStatus>{};
    std::this_thread::sleep_for(kPollInterval);
  }
}

// {"a", "b"} with "; " gives "a; b"; no lines give the empty text.
std::string join(const std::vector<std::string>& lines, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += separator;
    joined += lines[i];
  }
  return joined;
}

// The last element of `array` with a thumbnail that is not null.
Json* last_thumbnail(Json& array) {
  // Searches from the end, skipping non-objects and elements whose thumbnail is missing or already
  // null.
  for (auto element = array.rbegin(); element != array.rend(); ++element) {
    if (!element->is_object()) continue;
    const auto thumbnail = element->find("thumbnail");
    if (thumbnail != element->end() && !thumbnail->is_null()) return &*thumbnail;
  }
  return nullptr;
}

}  // namespace

Result<Json> LiveSources::list() {
  platform::Command command;
  command.program = helper_;
  command.arguments = {"--list-sources"};
  command.stdout_mode = platform::Stdio::piped;
  command.stderr_mode = platform::Stdio::piped;
  auto child = platform::Child::spawn(command);
  if (!child) return fail("failed to start source helper: " + child.error().message);
  auto output = child->take_stdout();
  if (!output) return fail("source helper stdout unavailable");
  auto errors = child->take_stderr();
  if (!errors) return fail("source helper stderr unavailable");

  auto lines = std::make_shared<ErrorLines>();
  // The error reader is detached because it ends only at end of file on standard error, which may
  // come after list returns.
  std::thread(read_error_lines, std::move(errors), lines).detach();
  auto result = std::make_shared<OutputResult>();
  std::thread output_reader(read_output, std::move(output), result);
  // One deadline bounds the reading and both later waits for the exit.
  const auto deadline = Clock::now() + timeout_;

  while (!result->done.load(std::memory_order_acquire)) {
    if (Clock::now() >= deadline) {
      // On timeout the output reader may still be blocked in a read; it is detached and keeps its
      // own share of the result.
      kill_and_reap(*child);
      output_reader.detach();
      return fail("source helper timed out");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  output_reader.join();
  if (!result->text) {
    return fail("failed to read source helper output: " + result->text.error().message);
  }
  const std::string& text = *result->text;

  // Empty output is a failure whatever the exit status turns out to be.
  if (text.empty()) {
    // Bounded by the same deadline: a helper that closed its output early yet lingers is killed.
    auto status = exit_before(*child, deadline);
    // Killed only if it is still running at the deadline; an exit status, if any, is ignored.
    if (status && !*status) kill_and_reap(*child);
    return fail("source helper produced no output");
  }

  auto status = exit_before(*child, deadline);
  if (!status) return std::unexpected(status.error());
  if (!*status) {
    kill_and_reap(*child);
    return fail("source helper timed out");
  }
  if (!(*status)->success()) {
    // The lines are copied under the lock so the reader can keep appending.
    std::vector<std::string> collected;
    {
      const std::lock_guard lock(lines->mutex);
      collected = lines->lines;
    }
    // Yields text such as "source helper exited with <status>: first line; second line".
    return fail("source helper exited with " + (*status)->to_string() + ": " +
                join(collected, "; "));
  }
  // Output is parsed only after the helper has exited successfully.
  return read_listing(text);
}

Result<Json> read_listing(std::string_view text) {
  Json listing;
  try {
    listing = Json::parse(text);
  } catch (const Json::exception& error) {
    return fail(std::string("source helper output is not valid JSON: ") + error.what());
  }
  auto holds_array = [&](const char* name) {
    if (!listing.is_object()) return false;
    const auto member = listing.find(name);
    return member != listing.end() && member->is_array();
  };
  if (!holds_array("displays")) return fail("source helper output missing displays array");
  if (!holds_array("windows")) return fail("source helper output missing windows array");
  // Overwrites any "type" member the helper printed.
  listing["type"] = "sources";
  return listing;
}

Result<std::size_t> limit_listing_size(Json& listing, std::size_t limit) {
  std::size_t dropped = 0;
  // The whole listing is serialized once; afterwards the length is kept up to date by arithmetic.
  std::size_t length = serialize(listing).size();
  for (;;) {
    if (length <= limit) {
      if (dropped > 0) {
        // The size is reported only when something was dropped.
        std::fprintf(stderr, "list_sources thumbnails_dropped=%zu bytes=%zu\n", dropped, length);
        std::fflush(stderr);
      }
      return dropped;
    }
    const auto windows = listing.find("windows");
    if (windows == listing.end() || !windows->is_array()) {
      return fail("source listing missing windows array");
    }
    Json* thumbnail = last_thumbnail(*windows);
    // Window thumbnails go first; display thumbnails are dropped only once no window thumbnail is
    // left, one per round.
    if (!thumbnail) {
      const auto displays = listing.find("displays");
      if (displays != listing.end() && displays->is_array()) thumbnail = last_thumbnail(*displays);
    }
    if (!thumbnail) {
      // Still too large with every thumbnail already null.
      return fail("source listing too large: " + std::to_string(length) + " bytes");
    }
    // Only this member's text changes, so the new length follows without writing it all again.
    length -= serialize(*thumbnail).size() - serialize(nullptr).size();
    *thumbnail = nullptr;
    // For example, a thumbnail that serializes to 1,002 bytes, replaced by null at 4 bytes, lowers
    // length by 998 before the next comparison with limit.
    ++dropped;
  }
}

Json list_sources_reply(SourceLister& lister) {
  auto listing = lister.list();
  if (listing) {
    // A listing that stays too large becomes the same kind of error reply as a failed listing.
    if (auto limited = limit_listing_size(*listing); limited) return std::move(*listing);
    else listing = std::unexpected(limited.error());
  }
  return error_reply("source listing failed: " + listing.error().message);
}

}  // namespace bridge
