#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/fd.hpp"
#include "platform/net_address.hpp"
#include "sender/src/bridge_message.hpp"
#include "sender/src/bridge_sources.hpp"
#include "sender/src/trust_store.hpp"
#include "src/control_command.hpp"
#include "src/error.hpp"

// Native shares: the host runs its own program again as a sender child.
namespace bridge {

struct NativeDisplay {
  std::uint64_t display_id = 0;
  bool operator==(const NativeDisplay&) const = default;
};
struct NativeWindow {
  std::uint64_t window_id = 0;
  bool operator==(const NativeWindow&) const = default;
};
struct NativePortion {
  std::uint64_t display_id = 0;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const NativePortion&) const = default;
};
struct NativeTab {
  std::string marker;
  std::uint32_t width = 0, height = 0;
  bool operator==(const NativeTab&) const = default;
};

// What a share captures.
struct NativeSource {
  using Display = NativeDisplay;
  using Window = NativeWindow;
  using Portion = NativePortion;
  using Tab = NativeTab;
  std::variant<Display, Window, Portion, Tab> what;
  bool operator==(const NativeSource&) const = default;
};

struct NativeRequest {
  std::string pairing_code;  // empty: none
  std::filesystem::path trust_folder;
  NativeSource source;
  platform::SocketAddress destination;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
};

// Takes one event for the browser; safe to call from any thread.
using EventSink = std::function<void(const Json&)>;

class NativeShare {
 public:
  virtual ~NativeShare() = default;
  virtual Result<void> control(const window_share::ControlCommand& command) = 0;
  // Returns once the child has exited or has been killed. The share is spent afterwards.
  virtual void stop() = 0;
};

class NativeLauncher {
 public:
  virtual ~NativeLauncher() = default;
  virtual Result<std::unique_ptr<NativeShare>> start(const NativeRequest& request,
                                                     EventSink events) = 0;
};

class LiveNative final : public NativeLauncher {
 public:
  LiveNative(std::filesystem::path program, std::filesystem::path ca_file,
             std::filesystem::path log_path)
      : program_(std::move(program)), ca_file_(std::move(ca_file)),
        log_path_(std::move(log_path)) {}
  Result<std::unique_ptr<NativeShare>> start(const NativeRequest& request,
                                             EventSink events) override;

 private:
  std::filesystem::path program_;
  std::filesystem::path ca_file_;
  std::filesystem::path log_path_;
};

// The checks of "native-start" in their order; the error's text is the reply's reason. Loads
// the destination's trust token when no code is given.
Result<NativeRequest> check_native_start(const Json& request,
                                         const trust_store::TrustStore& trust);

// The sender child's arguments, after the program name.
std::vector<std::string> native_arguments(const NativeRequest& request,
                                          const platform::IpAddress& local_address,
                                          const std::filesystem::path& ca_file);

// The event a line of the child's standard error stands for, if any.
std::optional<Json> native_event_for_line(std::string_view line);

// Opens the share log for appending, refusing links and anything not a regular file of ours:
// the temporary folder is shared with other users. None when it cannot be used.
platform::UniqueFd open_share_log(const std::filesystem::path& path);

// Answers "list-sources", "native-start", "native-control", "native-stop" and "select-portion".
Json handle_native(const Json& request, std::unique_ptr<NativeShare>& current,
                   NativeLauncher& launcher, SourceLister& lister,
                   const std::shared_ptr<SharedOutput>& output,
                   const trust_store::TrustStore& trust);

}  // namespace bridge
