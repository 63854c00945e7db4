#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_address.hpp"
#include "src/error.hpp"

// A small mDNS / DNS-SD browser: asks the local link for one service type and reports each
// instance once its name, port and addresses are known.
namespace mdns {

using Clock = std::chrono::steady_clock;

struct ResolvedService {
  std::string full_name;  // "<instance>.<service type>", escapes as they came on the wire
  std::string host_name;
  std::uint16_t port = 0;
  std::vector<platform::IpAddress> addresses;  // in the order the answers named them

  bool operator==(const ResolvedService&) const = default;
};

// The events of one browse.
class ServiceEvents {
 public:
  virtual ~ServiceEvents() = default;
  // The next service resolved since the last call, or none once `deadline` has passed.
  virtual std::optional<ResolvedService> next(Clock::time_point deadline) = 0;
};

struct BrowserOptions {
  // The multicast group and port; tests and other links may change them.
  platform::SocketAddress group{platform::IpAddress::v4(224, 0, 0, 251), 5353};
  // How often the question is asked again while the browse lasts.
  std::chrono::milliseconds query_interval{500};
};

// Joins the group on every multicast-capable IPv4 interface and starts asking for
// `service_type` (for example "_tolvex-cast._tcp.local."). The browse ends when dropped.
Result<std::unique_ptr<ServiceEvents>> browse(std::string_view service_type,
                                              const BrowserOptions& options = {});

}  // namespace mdns
