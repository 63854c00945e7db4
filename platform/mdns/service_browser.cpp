/*
 * Finds instances of one mDNS service type over IPv4 multicast and reports each with its host,
 * port and addresses. browse opens a socket, on the group's port when it can, joins the group on
 * each up, multicast-capable interface and hands the socket to LiveBrowse. Each next call returns
 * a queued result if there is one, otherwise re-sends queries when the interval has passed and
 * waits on the socket until the deadline. Responses feed two maps in a fixed order, PTR naming
 * instances, SRV giving each its host and port, A and AAAA filling host addresses, and an instance
 * is queued whenever its host gains addresses.
 */
#include "platform/mdns/service_browser.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>

#include "platform/fd.hpp"
#include "platform/mdns/dns_message.hpp"

namespace mdns {

namespace {

// A hostile link could announce without end; what one browse remembers is capped.
constexpr std::size_t kMaxEntries = 1024;
// Each datagram is read into a buffer this size; recvfrom drops the rest of a larger one, so
// parsing sees only its first bytes.
constexpr std::size_t kMaxDatagram = 9000;

Error os_error(std::string_view what) {
  // Reads errno, so it must be called right after the failing call.
  return Error{std::string(what) + ": " + platform::error_text(errno), std::nullopt};
}

std::vector<in_addr> multicast_interfaces() {
  std::vector<in_addr> found;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, which browse turns into an error.
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_MULTICAST) == 0) continue;
    // An interface with several IPv4 addresses is listed once for each.
    found.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
  }
  ::freeifaddrs(list);
  return found;
}

class LiveBrowse final : public ServiceEvents {
 public:
  LiveBrowse(platform::UniqueFd socket, std::vector<in_addr> interfaces, std::string service_type,
             const BrowserOptions& options)
      : socket_(std::move(socket)), interfaces_(std::move(interfaces)),
        service_type_(std::move(service_type)), service_key_(fold_name(service_type_)),
        options_(options) {}

  std::optional<ResolvedService> next(Clock::time_point deadline) override {
    // next_query_ starts at the clock's zero, so the first pass queries at once; later passes
    // query again each interval until the deadline.
    for (;;) {
      if (!ready_.empty()) {
        auto service = std::move(ready_.front());
        ready_.pop_front();
        return service;
      }
      const auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      if (now >= next_query_) {
        send_queries();
        next_query_ = now + options_.query_interval;
      }
      const auto until = std::min(deadline, next_query_);
      // Rounded up so a wait under a millisecond still sleeps 1 ms instead of spinning with a zero
      // timeout.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      pollfd waiting{socket_.get(), POLLIN, 0};
      const int polled = ::poll(&waiting, 1, static_cast<int>(std::max<long>(wait.count(), 0)));
      // A timeout or poll error just loops back to check the deadline and the query time.
      if (polled > 0) receive();
    }
  }

 private:
  struct Instance {
    std::string full_name;
    std::string host_key;  // folded SRV target, empty until known
    std::string host_name;
    std::uint16_t port = 0;
    // How many of the host's addresses were last reported; a larger count queues the instance
    // again.
    std::size_t reported_addresses = 0;
  };

  void send_queries() {
    // The PTR question always comes first; after it come an SRV question for each instance without
    // a host, or an A question for a host with no addresses yet, up to 16 in all.
    std::vector<std::pair<std::string, std::uint16_t>> questions{{service_type_, kTypePtr}};
    for (const auto& [key, instance] : instances_) {
      if (instance.host_key.empty()) {
        questions.emplace_back(instance.full_name, kTypeSrv);
      } else if (!hosts_.contains(instance.host_key)) {
        questions.emplace_back(instance.host_name, kTypeA);
      }
      if (questions.size() >= 16) break;
    }
    auto query = build_query(questions);
    // If any gathered name cannot be written, the PTR question is sent alone; browse has already
    // checked that it builds.
    if (!query) query = build_query(std::span(questions).first(1));
    if (!query) return;
    sockaddr_storage group{};
    const socklen_t length = options_.group.to_sockaddr(group);
    // The query goes out once through each joined interface.
    for (const auto& interface : interfaces_) {
      (void)::setsockopt(socket_.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface,
                         sizeof interface);
      (void)::sendto(socket_.get(), query->data(), query->size(), 0,
                     reinterpret_cast<const sockaddr*>(&group), length);
    }
  }

  void receive() {
    std::array<std::uint8_t, kMaxDatagram> buffer{};
    for (;;) {
      sockaddr_storage source{};
      socklen_t source_length = sizeof source;
      const ssize_t count = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&source), &source_length);
      // With MSG_DONTWAIT the loop drains every waiting datagram and stops when none is left or on
      // an error.
      if (count < 0) return;
      // Responders always answer from the mDNS port; anything else is not an mDNS answer.
      const auto from = platform::SocketAddress::from_sockaddr(
          reinterpret_cast<const sockaddr*>(&source), source_length);
      if (!from || from->port != options_.group.port) continue;
      auto message = parse_dns_message(std::span(buffer.data(), static_cast<std::size_t>(count)));
      if (message && message->is_response()) take(*message);
    }
  }

  void take(const DnsMessage& message) {
    // Pointers first, then services, then addresses, so that one answer with its additional
    // records resolves at once whatever their order.
    for (const auto& record : message.records) {
      // A TTL of 0 is a goodbye; it is ignored, and nothing already known is forgotten.
      if (record.type != kTypePtr || record.ttl == 0) continue;
      if (fold_name(record.name) != service_key_) continue;
      const std::string key = fold_name(record.target);
      // New instances stop at kMaxEntries; instances already known are kept.
      if (!instances_.contains(key) && instances_.size() < kMaxEntries) {
        instances_[key].full_name = record.target;
      }
    }
    for (const auto& record : message.records) {
      if (record.type != kTypeSrv || record.ttl == 0) continue;
      const auto instance = instances_.find(fold_name(record.name));
      if (instance == instances_.end()) continue;
      // A later SRV record replaces the host and port.
      instance->second.host_key = fold_name(record.target);
      instance->second.host_name = record.target;
      instance->second.port = record.port;
    }
    for (const auto& record : message.records) {
      if ((record.type != kTypeA && record.type != kTypeAaaa) || !record.address ||
          record.ttl == 0) {
        continue;
      }
      const std::string key = fold_name(record.name);
      // A new host is refused once kMaxEntries are held; each host keeps up to 64 distinct
      // addresses.
      if (!hosts_.contains(key) && hosts_.size() >= kMaxEntries) continue;
      auto& addresses = hosts_[key];
      if (std::find(addresses.begin(), addresses.end(), *record.address) == addresses.end() &&
          addresses.size() < 64) {
        addresses.push_back(*record.address);
      }
    }
    for (auto& [key, instance] : instances_) {
      if (instance.host_key.empty()) continue;
      const auto host = hosts_.find(instance.host_key);
      // Example: a first A record gives 1 address against 0 reported, so the instance is queued; a
      // second distinct address queues it again with both; a repeated one does nothing.
      if (host == hosts_.end() || host->second.size() <= instance.reported_addresses) continue;
      instance.reported_addresses = host->second.size();
      ready_.push_back({instance.full_name, instance.host_name, instance.port, host->second});
    }
  }

  platform::UniqueFd socket_;
  std::vector<in_addr> interfaces_;
  std::string service_type_;
  std::string service_key_;
  BrowserOptions options_;
  Clock::time_point next_query_{};
  std::map<std::string, Instance> instances_;                     // by folded full name
  std::map<std::string, std::vector<platform::IpAddress>> hosts_;  // by folded host name
  std::deque<ResolvedService> ready_;
};

}  // namespace

Result<std::unique_ptr<ServiceEvents>> browse(std::string_view service_type,
                                              const BrowserOptions& options) {
  // The socket is AF_INET, so only an IPv4 group can be used.
  if (options.group.ip.family != platform::IpAddress::Family::v4) {
    return fail("mDNS group must be an IPv4 address");
  }
  // The type must make a valid question.
  const std::pair<std::string, std::uint16_t> question{std::string(service_type), kTypePtr};
  if (auto query = build_query(std::span(&question, 1)); !query) {
    return std::unexpected(query.error());
  }
  platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(os_error("mDNS socket"));
  const int on = 1;
  // Both options let other mDNS listeners on the machine share the port; either one failing ends
  // browse.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return std::unexpected(os_error("mDNS socket options"));
  }
  const unsigned char hops = 255;  // mDNS answers only packets sent with this hop limit
  (void)::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
  sockaddr_storage bound{};
  const socklen_t length =
      platform::SocketAddress{platform::IpAddress::unspecified_v4(), options.group.port}
          .to_sockaddr(bound);
  // Bound to the group's port on any address to hear multicast answers.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&bound), length) != 0) {
    // The port is held by a daemon that does not share it: ask from a port of our own, and
    // responders answer that port directly (a one-shot query).
    const socklen_t any_length =
        platform::SocketAddress{platform::IpAddress::unspecified_v4(), 0}.to_sockaddr(bound);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&bound), any_length) != 0) {
      return std::unexpected(os_error("mDNS bind"));
    }
  }
  std::vector<in_addr> joined;
  for (const auto& interface : multicast_interfaces()) {
    ip_mreq membership{};
    // The group's four address bytes are copied as they are into s_addr, which holds network
    // order.
    std::copy_n(options.group.ip.bytes.begin(), 4,
                reinterpret_cast<std::uint8_t*>(&membership.imr_multiaddr.s_addr));
    membership.imr_interface = interface;
    // Interfaces where joining fails are left out, so queries go only through joined ones.
    if (::setsockopt(socket.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                     sizeof membership) == 0) {
      joined.push_back(interface);
    }
  }
  // With no interface joined, UniqueFd closes the socket and browse fails.
  if (joined.empty()) return fail("no network interface for mDNS");
  return std::make_unique<LiveBrowse>(std::move(socket), std::move(joined),
                                      std::string(service_type), options);
}

}  // namespace mdns
