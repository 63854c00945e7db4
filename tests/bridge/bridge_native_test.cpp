/*
 * Tests the native share path of the bridge: checking a native-start request and the order of its
 * refusals, turning a checked request into the child's command line, mapping child output lines to
 * events, opening the share log, and running a live share against a fake child program. The live
 * tests steer the fake child through FAKE_SHARE_* environment variables set before each start.
 * They then read back the argument and stdin files the child writes into the fixture's temporary
 * folder. Events gathers what the share's reader thread reports until the ended event arrives.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "sender/src/bridge.hpp"
#include "sender/src/bridge_native.hpp"

namespace {

namespace fs = std::filesystem;
using bridge::Json;
using namespace std::chrono_literals;

// Holds a unique folder made from the mkdtemp pattern and removes it, with everything in it, when
// the object is destroyed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "bridge-native-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A request that passes every check; each case below changes only its listed fields, so the
// expected reason comes from those changes alone.
Json base_request() {
  return {{"type", "native-start"}, {"destination", "127.0.0.1:4433"}, {"code", "123456"},
          {"output_width", 1920}, {"output_height", 1080}, {"source", "display"},
          {"display_id", 2}};
}

// An empty string stands for acceptance, so accepted and refused cases share one table.
std::string refusal(const Json& request, const trust_store::TrustStore& trust) {
  auto checked = bridge::check_native_start(request, trust);
  return checked ? "" : checked.error().message;
}

TEST(NativeStartChecks, RefusalsInTheirOrder) {
  TempDir dir;
  const trust_store::TrustStore trust(dir.path() / "trust");
  struct Case {
    Json changes;
    std::string reason;
  };
  // Cases with two faults show the order of the checks: destination before code, code before
  // trust, trust before size, and size before source. An empty, numeric or null code gives "trust
  // refused" rather than "invalid code", because no token is on file yet. The largest 64-bit
  // unsigned window id is accepted.
  const Case cases[] = {
      {{{"source", "display"}}, ""},
      {{{"destination", "host:1"}, {"code", "12"}}, "invalid destination"},
      {{{"destination", "[::1]:9"}, {"code", "12"}}, "invalid code"},
      {{{"code", "12345"}}, "invalid code"},
      {{{"code", "12345a"}}, "invalid code"},
      {{{"code", "1234567"}}, "invalid code"},
      {{{"code", ""}, {"output_width", "x"}}, "trust refused"},
      {{{"code", 123456}}, "trust refused"},
      {{{"code", nullptr}}, "trust refused"},
      {{{"output_width", 1920.0}}, "invalid size"},
      {{{"output_width", -1920}}, "invalid size"},
      {{{"output_width", 16385}}, "invalid size"},
      {{{"output_width", 16384}, {"output_height", 16384}}, ""},
      {{{"output_height", 1}}, "invalid size"},
      {{{"output_width", 1e3}}, "invalid size"},
      {{{"output_height", 1}, {"source", "nope"}}, "invalid size"},
      {{{"source", "Display"}}, "invalid source"},
      {{{"source", ""}}, "invalid source"},
      {{{"source", "tab"}, {"marker", "abcdefghijklmno"}}, "invalid marker"},
      {{{"source", "tab"}, {"marker", "abcdefghijklmnop"}, {"width", 640}}, "invalid size"},
      {{{"source", "tab"}, {"marker", "abcdefghijklmnop"}, {"width", 640}, {"height", 480}},
       ""},
      {{{"source", "window"}}, "invalid source id"},
      {{{"source", "window"}, {"window_id", 0}}, "invalid source id"},
      {{{"source", "window"}, {"window_id", 18446744073709551615ull}}, ""},
      {{{"source", "display"}, {"display_id", 0}}, ""},
      {{{"source", "display"}, {"display_id", -1}}, "invalid source id"},
      {{{"source", "portion"}, {"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}, ""},
      {{{"source", "portion"}, {"display_id", "2"}}, "invalid portion"},
      {{{"source", "portion"}, {"x", 0}, {"y", 0}, {"width", 101}, {"height", 100}},
       "invalid portion"},
      {{{"source", "portion"}, {"x", 65536}, {"y", 0}, {"width", 100}, {"height", 100}},
       "invalid portion"},
      {{{"source", "portion"}, {"x", 1}, {"y", 65535}, {"width", 2}}, "invalid portion"},
  };
  for (const auto& test : cases) {
    Json request = base_request();
    // Changes overwrite or add fields of the base request but cannot remove one, which is why the
    // missing-code case below erases the field itself.
    for (const auto& [name, value] : test.changes.items()) request[name] = value;
    // Printing the changes names the failing case in the test output.
    EXPECT_EQ(refusal(request, trust), test.reason) << test.changes.dump();
  }

  // With a live token on file no code is needed.
  Json without_code = base_request();
  without_code.erase("code");
  // With no token saved yet, a request without a code is refused.
  EXPECT_EQ(refusal(without_code, trust), "trust refused");
  const auto destination = *platform::SocketAddress::parse("127.0.0.1:4433");
  // A token expiring an hour from now lets the request through without a code; after the same
  // destination is saved with an expiry of 1, long in the past, it is refused again.
  ASSERT_TRUE(trust.save(destination, "tt-1", bridge::unix_now() + 3600));
  EXPECT_EQ(refusal(without_code, trust), "");
  ASSERT_TRUE(trust.save(destination, "tt-1", 1));
  EXPECT_EQ(refusal(without_code, trust), "trust refused");
}

TEST(NativeStartChecks, ArgumentsOfTheChild) {
  bridge::NativeRequest request;
  request.pairing_code = "123456";
  request.trust_folder = "/home/u/trust";
  request.source.what = bridge::NativeSource::Display{2};
  request.destination = *platform::SocketAddress::parse("192.168.1.20:4433");
  request.output_width = 1920;
  request.output_height = 1080;
  const auto local = *platform::IpAddress::parse("192.168.1.5");
  // A display source becomes "--source screen". The duration is fixed at 43200, and
  // --stop-on-stdin-close comes last.
  EXPECT_EQ(bridge::native_arguments(request, local, "/opt/m/TolvexCA.pem"),
            (std::vector<std::string>{"--source", "screen", "--display-id", "2", "--width",
                                      "1920", "--height", "1080", "--destination",
                                      "192.168.1.20:4433", "--public-ip", "192.168.1.5",
                                      "--tls-ca", "/opt/m/TolvexCA.pem", "--trust-store",
                                      "/home/u/trust", "--duration", "43200", "--pairing-code",
                                      "123456", "--stop-on-stdin-close"}));

  // With the pairing code cleared, no --pairing-code flag is emitted. A tab becomes a window
  // source found by its marker as the window title, with its content size.
  request.pairing_code.clear();
  request.source.what = bridge::NativeSource::Tab{"abcdefghijklmnop", 640, 480};
  auto arguments = bridge::native_arguments(request, local, "ca");
  EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 8),
            (std::vector<std::string>{"--source", "window", "--window-title",
                                      "abcdefghijklmnop", "--content-width", "640",
                                      "--content-height", "480"}));
  EXPECT_EQ(arguments.back(), "--stop-on-stdin-close");
  EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--pairing-code"), 0);

  // The first Portion field is the display id; the other four are joined with commas into the
  // --portion value.
  request.source.what = bridge::NativeSource::Portion{0, 10, 20, 100, 50};
  arguments = bridge::native_arguments(request, local, "ca");
  EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 6),
            (std::vector<std::string>{"--source", "portion", "--display-id", "0", "--portion",
                                      "10,20,100,50"}));
  // The largest 64-bit unsigned id is printed in full decimal at index 3.
  request.source.what = bridge::NativeSource::Window{18446744073709551615ull};
  arguments = bridge::native_arguments(request, local, "ca");
  EXPECT_EQ(arguments[3], "18446744073709551615");
}

// Only a line that starts exactly with the expected prefix and carries the expected value becomes
// an event; a leading space, found=false, another state or an empty line gives nothing.
TEST(NativeEvents, LinesThatBecomeEvents) {
  EXPECT_EQ(bridge::native_event_for_line("capture_window found=true hwnd=1"),
            (Json{{"event", "window-found"}, {"type", "native-event"}}));
  EXPECT_EQ(bridge::native_event_for_line("webrtc_source state=active transport=udp"),
            (Json{{"event", "streaming"}, {"type", "native-event"}}));
  EXPECT_FALSE(bridge::native_event_for_line(" capture_window found=true"));
  EXPECT_FALSE(bridge::native_event_for_line("capture_window found=false"));
  EXPECT_FALSE(bridge::native_event_for_line("webrtc_source state=connecting"));
  EXPECT_FALSE(bridge::native_event_for_line(""));
}

TEST(ShareLog, AppendsToOwnRegularFileOnly) {
  TempDir dir;
  const auto log = dir.path() / "myvornel-native.log";
  {
    // Opening the same log twice and writing each time appends rather than truncates, and the file
    // ends up with mode 0600.
    auto fd = bridge::open_share_log(log);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "one\n", 4), 4);
  }
  {
    auto fd = bridge::open_share_log(log);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "two\n", 4), 4);
  }
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  struct stat status {};
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A planted link is never followed, whether its target exists or not.
  const auto victim = dir.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  // Symbolic links are refused, and a dangling link must not create its target.
  const auto linked = dir.path() / "linked.log";
  fs::create_symlink(victim, linked);
  EXPECT_FALSE(bridge::open_share_log(linked));
  const auto dangling = dir.path() / "dangling.log";
  fs::create_symlink(dir.path() / "created-by-link", dangling);
  EXPECT_FALSE(bridge::open_share_log(dangling));
  EXPECT_FALSE(fs::exists(dir.path() / "created-by-link"));
  EXPECT_EQ(read_file(victim), "keep");

  // A hard link to another file, a FIFO and a folder are not a log either.
  const auto hard = dir.path() / "hard.log";
  // A second hard link to another file is refused, even though it names a regular file.
  fs::create_hard_link(victim, hard);
  EXPECT_FALSE(bridge::open_share_log(hard));
  const auto fifo = dir.path() / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(bridge::open_share_log(fifo));
  EXPECT_FALSE(bridge::open_share_log(dir.path()));

  // Changing a file's owner needs root, so the foreign-owner case only runs as root.
  if (::geteuid() == 0) {
    // Someone else's file under the name.
    const auto foreign = dir.path() / "foreign.log";
    { std::ofstream(foreign) << "theirs"; }
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(bridge::open_share_log(foreign));
    EXPECT_EQ(read_file(foreign), "theirs");
  }
}

// Collects events from a share's reader thread.
class Events {
 public:
  // The callback captures this, so an Events object must outlive any share it is given to; each
  // event wakes until_ended.
  bridge::EventSink sink() {
    return [this](const Json& event) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }
  // Waits for the "ended" event and returns everything seen.
  std::vector<Json> until_ended(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    // Returns after the limit even if no ended event came, so a test fails on its assertions
    // instead of hanging.
    changed_.wait_for(lock, limit, [&] {
      return !events_.empty() && events_.back().value("event", "") == "ended";
    });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

class LiveShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ignore_sigpipe();  // as the program does: a closed pipe is a write error
    // The environment is process-wide, so steering variables left by earlier tests are cleared.
    // The child is also told where to record its arguments and its input.
    for (const char* name : {"FAKE_SHARE_LINES", "FAKE_SHARE_EXIT", "FAKE_SHARE_HANG",
                             "FAKE_SHARE_NOW"}) {
      ::unsetenv(name);
    }
    ::setenv("FAKE_SHARE_ARGS", (dir_.path() / "args").c_str(), 1);
    ::setenv("FAKE_SHARE_STDIN", (dir_.path() / "stdin").c_str(), 1);
  }

  // Runs the fake child from the tools folder next to the test binaries; the CA path is only
  // passed through as an argument.
  bridge::LiveNative launcher() {
    return bridge::LiveNative(fs::path(MYVORNEL_BIN_DIR) / "../tools/fake_share_child",
                              "/ca.pem", log_path());
  }
  fs::path log_path() const { return dir_.path() / "myvornel-native.log"; }
  static bridge::NativeRequest request() {
    bridge::NativeRequest request;
    request.pairing_code = "123456";
    request.trust_folder = "/trust";
    request.source.what = bridge::NativeSource::Display{1};
    // An IPv4 loopback destination, which the launcher accepts; the launcher-errors test shows an
    // IPv6 one is refused.
    request.destination = *platform::SocketAddress::parse("127.0.0.1:9");
    request.output_width = 640;
    request.output_height = 360;
    return request;
  }

  TempDir dir_;
};

TEST_F(LiveShareTest, LinesBecomeEventsAndTheLogAndEndedCarriesTheLastError) {
  ::setenv("FAKE_SHARE_LINES",
           "pairing result=accepted\r\ncapture_window found=true\nerror: first\n"
           "webrtc_source state=active transport=udp\nerror: trust refused\nlast words", 1);
  ::setenv("FAKE_SHARE_EXIT", "1", 1);
  // The child prints these lines, one ending in CRLF and the last with no newline, then exits with
  // status 1.
  Events events;
  auto live = launcher();
  auto share = live.start(request(), events.sink());
  ASSERT_TRUE(share) << share.error().message;
  ASSERT_TRUE((*share)->control(window_share::Pause{}));
  ASSERT_TRUE((*share)->control(window_share::Crop{640, 480}));
  (*share)->stop();
  const auto seen = events.until_ended();
  // Only two lines map to events, plus ended. Its reason is the last "error: " line, not the
  // first, and ok is false after exit status 1.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (Json{{"event", "window-found"}, {"type", "native-event"}}));
  EXPECT_EQ(seen[1], (Json{{"event", "streaming"}, {"type", "native-event"}}));
  EXPECT_EQ(seen[2], (Json{{"event", "ended"}, {"ok", false}, {"reason", "trust refused"},
                           {"type", "native-event"}}));
  // Control commands reach the child's stdin as text lines, in the order they were sent.
  EXPECT_EQ(read_file(dir_.path() / "stdin"), "PAUSE\nCROP 640 480\n");
  // The log keeps every line with the CR dropped, and a newline is added after the unterminated
  // last line.
  EXPECT_EQ(read_file(log_path()),
            "pairing result=accepted\ncapture_window found=true\nerror: first\n"
            "webrtc_source state=active transport=udp\nerror: trust refused\nlast words\n");
  const std::string arguments = read_file(dir_.path() / "args");
  // The args file holds one argument per line; the public IP given for a loopback destination is
  // 127.0.0.1.
  EXPECT_NE(arguments.find("--public-ip\n127.0.0.1\n"), std::string::npos) << arguments;
  EXPECT_NE(arguments.find("--stop-on-stdin-close\n"), std::string::npos);
}

TEST_F(LiveShareTest, CleanExitAndBareErrorLine) {
  // With no steering variables the child exits cleanly, so ended reports ok true and an empty
  // reason.
  Events clean;
  auto live = launcher();
  auto share = live.start(request(), clean.sink());
  ASSERT_TRUE(share);
  (*share)->stop();
  EXPECT_EQ(clean.until_ended().back(),
            (Json{{"event", "ended"}, {"ok", true}, {"reason", ""}, {"type", "native-event"}}));

  ::setenv("FAKE_SHARE_LINES", "error: something\nerror: \n", 1);
  ::setenv("FAKE_SHARE_NOW", "1", 1);
  // An "error: " line with nothing after it still counts as the last error, so it replaces
  // "something" and the reason comes out empty.
  Events bare;
  share = live.start(request(), bare.sink());
  ASSERT_TRUE(share);
  EXPECT_EQ(bare.until_ended().back()["reason"], "");
  // The child has gone: its input can no longer be written, and the share says so.
  std::this_thread::sleep_for(100ms);
  // Ignoring SIGPIPE in SetUp makes this write to a closed pipe fail as an error instead of ending
  // the test process.
  auto sent = (*share)->control(window_share::Resume{});
  EXPECT_FALSE(sent);
  (*share)->stop();
}

TEST_F(LiveShareTest, ChildThatIgnoresTheEndOfItsInputIsKilled) {
  ::setenv("FAKE_SHARE_HANG", "1", 1);
  Events events;
  auto live = launcher();
  auto share = live.start(request(), events.sink());
  ASSERT_TRUE(share);
  // The child ignores the end of its input, so stop waits before killing it. The test expects
  // between 7.9 s and 12 s, and ended reports ok false.
  const auto started = std::chrono::steady_clock::now();
  (*share)->stop();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 7900ms);
  EXPECT_LT(waited, 12s);
  EXPECT_EQ(events.until_ended().back()["ok"], false);
}

TEST_F(LiveShareTest, LauncherErrorsAreReported) {
  auto live = launcher();
  auto v6 = request();
  // The check accepts an IPv6 destination, but the launcher refuses it; a program that does not
  // exist also makes start fail.
  v6.destination = *platform::SocketAddress::parse("[::1]:9");
  Events events;
  EXPECT_FALSE(live.start(v6, events.sink()));
  bridge::LiveNative missing("/nonexistent/program", "/ca.pem", log_path());
  EXPECT_FALSE(missing.start(request(), events.sink()));
}

}  // namespace
