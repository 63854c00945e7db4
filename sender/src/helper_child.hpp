#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "sender/src/queue.hpp"
#include "sender/src/arguments.hpp"
#include "sender/src/encode_parameters.hpp"
#include "sender/src/pairing.hpp"
#include "src/error.hpp"
#include "src/webrtc_source/send_live.hpp"

namespace helper_child {

// The last value of each counter the helper reported on its standard error.
struct EncoderStats {
  std::atomic<std::uint64_t> capture_queue_max_depth{0};
  std::atomic<std::uint64_t> encoder_max_depth{0};
  std::atomic<std::uint64_t> encoder_drops{0};
  std::atomic<std::uint64_t> capture_drops{0};
};

// Stores every well-formed "name=value" piece of the four counters in `line`.
void update_encoder_stats(std::string_view line, EncoderStats& stats);

// The helper's options, in the order it is given them.
std::vector<std::string> helper_arguments(const sender::Arguments& arguments,
                                          const pairing::EncodeParameters& encode);

// What the shutdown needs of the helper's process.
class HelperProcess {
 public:
  virtual ~HelperProcess() = default;
  virtual Result<std::optional<platform::ExitStatus>> try_wait() = 0;
  virtual Result<void> kill() = 0;
};

class LiveHelperProcess final : public HelperProcess {
 public:
  explicit LiveHelperProcess(platform::Child& child) : child_(child) {}
  Result<std::optional<platform::ExitStatus>> try_wait() override { return child_.try_wait(); }
  Result<void> kill() override { return child_.kill(); }

 private:
  platform::Child& child_;
};

// The clock the waits read and sleep on.
struct Timer {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
Timer system_timer();

// The exit status once the helper has exited within `limit`; none when it still runs then.
// Asks at once, then every 50 ms.
Result<std::optional<platform::ExitStatus>> wait_for_natural_exit(
    HelperProcess& helper, std::chrono::seconds limit, const Timer& timer = system_timer());

struct Stopped {
  platform::ExitStatus status;
  bool exited_by_itself = false;  // within the grace period, not killed
};

// Gives the helper a second to exit (none when `running` is cleared), kills it otherwise and
// waits 5 more seconds for it.
Result<Stopped> stop_helper(HelperProcess& helper, bool running,
                            const Timer& timer = system_timer());

// The run's result from the session's and the helper's ends.
Result<void> helper_form_result(const Result<void>& session, const Stopped& stopped, bool running);

// "native_sender_summary elapsed_s=... queue_policy=backpressure" without line end.
std::string summary_line(double elapsed_seconds, std::string_view source, const EncoderStats& stats,
                         const queue::Stats& transport);

// The helper form of the run: starts the helper, runs the session on its frames, stops it.
Result<void> run_helper(const sender::Arguments& arguments, pairing::Prepared prepared,
                        const webrtc_source::LiveOptions& live);

}  // namespace helper_child
