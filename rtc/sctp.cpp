/*
 * Runs usrsctp in its thread-less AF_CONN mode, with each Association registered as its own
 * connection address. Packets the stack emits reach conn_output and are queued by on_output until
 * poll_packet drains them, and received user data and notifications reach on_receive through
 * conn_receive. When the association first comes up, open_channels sends one DCEP open per label;
 * an acknowledgement moves that entry from opening_ to opened_, which poll_open hands out. All
 * stack calls, the live registry and the shared timer clock sit behind one recursive mutex, and
 * timers advance only when some association's handle_timeout is called.
 */
#include "rtc/sctp.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace rtc::sctp {
namespace {

using namespace std::chrono_literals;

// DCEP messages travel under this payload protocol identifier; the first byte of each message
// picks ack or open.
constexpr std::uint32_t ppid_dcep = 50;
constexpr std::uint8_t dcep_ack = 0x02;
constexpr std::uint8_t dcep_open = 0x03;
// The caller ticks the stack's timers. The data channel carries little and nothing urgent, so its
// timers may fire this late; a finer tick would wake the caller's loop many times a second.
constexpr auto timer_tick = 50ms;
// 1200-byte datagrams less the DTLS record overhead (header, explicit nonce, tag).
constexpr std::uint32_t max_packet = 1200 - 13 - 8 - 16 - 11;

// One stack per process: its calls, the registry of live associations and its timer clock
// are all behind this one lock.
struct Stack {
  // Recursive because a failed create returns while holding the lock, and destroying the
  // half-built association runs ~Association, which locks again on the same thread.
  std::recursive_mutex mutex;
  // Callbacks check this set before dereferencing their pointer, so output or data arriving for an
  // association that has been destroyed is dropped.
  std::set<Association*> live;
  // Last instant handed to usrsctp's timers, shared by every association; unset until the first
  // handle_timeout.
  std::optional<Instant> clock;
};

// Constructed on first call; initialise calls it before starting usrsctp.
Stack& stack() {
  static Stack s;
  return s;
}

// The address is the Association pointer registered in create; packets are queued per association
// rather than written anywhere here.
int conn_output(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* association = static_cast<Association*>(address);
  if (stack().live.contains(association)) association->on_output(buffer, length);
  return 0;
}

// The ulp argument is the Association pointer given to usrsctp_socket. With no data there is
// nothing to deliver or free.
int conn_receive(struct socket*, union sctp_sockstore, void* data, size_t length,
                 struct sctp_rcvinfo info, int flags, void* ulp) {
  auto* association = static_cast<Association*>(ulp);
  if (data) {
    if (stack().live.contains(association))
      association->on_receive(data, length, info.rcv_sid, ntohl(info.rcv_ppid), flags);
    // usrsctp hands over a buffer of its own allocation.
    std::free(data);
  }
  return 1;
}

}  // namespace

// call_once makes repeated calls from every create harmless. ECN is turned off and the default
// delayed-SACK time is set to 20 ms for every association.
void initialise() {
  static std::once_flag once;
  std::call_once(once, [] {
    stack();
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  });
}

// The association is added to live and registered before the socket exists, so callbacks fired
// during setup already find it. Any early return destroys it through the unique_ptr, which removes
// it from live, closes the socket and deregisters it. Both ends share the same connection address
// and differ only in port.
Result<std::unique_ptr<Association>> Association::create(bool dtls_client, std::uint16_t local_port,
                                                         std::uint16_t remote_port,
                                                         std::vector<std::string> labels) {
  initialise();
  std::lock_guard lock(stack().mutex);
  std::unique_ptr<Association> a(new Association());
  a->dtls_client_ = dtls_client;
  a->labels_ = std::move(labels);
  stack().live.insert(a.get());
  usrsctp_register_address(a.get());
  a->socket_ =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, conn_receive, nullptr, 0, a.get());
  if (!a->socket_) return fail("cannot create the SCTP socket");
  usrsctp_set_non_blocking(a->socket_, 1);
  // Linger on with a zero timeout makes close drop the association at once instead of shutting it
  // down gracefully.
  linger no_linger{1, 0};
  usrsctp_setsockopt(a->socket_, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  int on = 1;
  usrsctp_setsockopt(a->socket_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  // Without receive info, conn_receive would get no stream id or PPID to pass to on_receive.
  usrsctp_setsockopt(a->socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  usrsctp_setsockopt(a->socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  sctp_event event{};
  event.se_assoc_id = SCTP_ALL_ASSOC;
  event.se_on = 1;
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    event.se_type = type;
    usrsctp_setsockopt(a->socket_, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(a->socket_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port);
  local.sconn_addr = a.get();
  if (usrsctp_bind(a->socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail("cannot bind the SCTP socket");
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port);
  // The socket is non-blocking, so a connect that has been started reports EINPROGRESS, and that
  // counts as success.
  if (usrsctp_connect(a->socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS)
    return fail("cannot start the SCTP association");
  // Packets must fit one DTLS record in a datagram of the media's size: no path MTU discovery.
  sctp_paddrparams path{};
  std::memcpy(&path.spp_address, &remote, sizeof remote);
  path.spp_flags = SPP_PMTUD_DISABLE;
  // 1200 − 13 − 8 − 16 − 11 gives 1152 bytes per SCTP packet.
  path.spp_pathmtu = max_packet;
  usrsctp_setsockopt(a->socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &path, sizeof path);
  return a;
}

// Leaving live first means any callback fired while closing is ignored.
Association::~Association() {
  std::lock_guard lock(stack().mutex);
  stack().live.erase(this);
  if (socket_) usrsctp_close(socket_);
  usrsctp_deregister_address(this);
}

// The bytes are copied into a vector of our own before being queued.
void Association::on_output(const void* data, std::size_t length) {
  auto* bytes = static_cast<const std::uint8_t*>(data);
  outgoing_.emplace_back(bytes, bytes + length);
}

// SNDINFO_VALID makes usrsctp take the stream and PPID from sndinfo; the PPID goes in network byte
// order.
void Association::send(std::uint16_t stream, std::uint32_t ppid,
                       std::span<const std::uint8_t> data) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
}

// Streams start at 0 on the DTLS client or 1 on the server and step by 2. For example, labels
// {"a","b"} get streams 0 and 2 on the client and 1 and 3 on the server. The open message holds
// type, channel type, a two-byte priority, a four-byte reliability parameter, a big-endian label
// length and a zero protocol length, followed by the label.
void Association::open_channels() {
  std::uint16_t stream = dtls_client_ ? 0 : 1;
  for (const auto& label : labels_) {
    std::vector<std::uint8_t> open{dcep_open,
                                   0x00,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   std::uint8_t(label.size() >> 8),
                                   std::uint8_t(label.size()),
                                   0,
                                   0};
    open.insert(open.end(), label.begin(), label.end());
    send(stream, ppid_dcep, open);
    // The acknowledgement is matched back to this entry by stream id.
    opening_.push_back({stream, label});
    stream = std::uint16_t(stream + 2);
  }
}

void Association::on_receive(const void* data, std::size_t length, std::uint16_t stream,
                             std::uint32_t ppid, int flags) {
  auto* bytes = static_cast<const std::uint8_t*>(data);
  // At most sizeof notification bytes are copied into a zeroed struct, so a short notification
  // cannot be over-read; up_ makes channel opening happen only on the first COMM_UP.
  if (flags & MSG_NOTIFICATION) {
    if (length < sizeof(sctp_notification::sn_header)) return;
    sctp_notification notification{};
    std::memcpy(&notification, bytes, std::min(length, sizeof notification));
    if (notification.sn_header.sn_type == SCTP_ASSOC_CHANGE &&
        notification.sn_assoc_change.sac_state == SCTP_COMM_UP && !up_) {
      up_ = true;
      open_channels();
    }
    return;
  }
  // Only DCEP messages with at least a type byte are handled; all other user data is dropped.
  if (ppid != ppid_dcep || length < 1) return;
  if (bytes[0] == dcep_ack) {
    auto it = std::find_if(opening_.begin(), opening_.end(),
                           [&](const Pending& p) { return p.stream == stream; });
    // An ack on a stream we are not opening is ignored.
    if (it == opening_.end()) return;
    opened_.push_back({it->stream, it->label});
    opening_.erase(it);
  } else if (bytes[0] == dcep_open) {
    // A channel the peer opens is acknowledged; we have no use for its messages.
    std::uint8_t ack[] = {dcep_ack};
    send(stream, ppid_dcep, ack);
  }
}

// usrsctp_conninput may invoke conn_output and conn_receive before it returns, still under this
// lock.
void Association::handle_packet(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(stack().mutex);
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
}

// The first call only sets the clock. After that the clock moves by whole milliseconds, so
// fractions carry over: with the clock at t, a call at t+2.7 ms passes 2 ms and leaves the clock
// at t+2 ms. An instant at or before the clock is ignored, and the count passed to usrsctp is
// capped at 1,000,000 ms.
void Association::handle_timeout(Instant now) {
  std::lock_guard lock(stack().mutex);
  auto& clock = stack().clock;
  if (!clock) clock = now;
  if (now <= *clock) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *clock);
  if (elapsed.count() == 0) return;
  *clock += elapsed;
  usrsctp_handle_timers(std::uint32_t(std::min<std::int64_t>(elapsed.count(), 1000000)));
}

// The result does not depend on any state; it is always one tick ahead of now.
std::optional<Instant> Association::next_timeout(Instant now) const { return now + timer_tick; }

// The lock is needed because another association's stack calls can append to this queue through
// on_output.
std::optional<std::vector<std::uint8_t>> Association::poll_packet() {
  std::lock_guard lock(stack().mutex);
  if (outgoing_.empty()) return std::nullopt;
  auto out = std::move(outgoing_.front());
  outgoing_.pop_front();
  return out;
}

std::optional<OpenedChannel> Association::poll_open() {
  // Another engine's timer run may deliver our notifications: the stack lock covers both.
  std::lock_guard lock(stack().mutex);
  if (opened_.empty()) return std::nullopt;
  auto out = std::move(opened_.front());
  opened_.pop_front();
  return out;
}

}  // namespace rtc::sctp
