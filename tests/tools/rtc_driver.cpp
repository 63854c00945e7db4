// Drives one engine against a real peer the way the send session does: owns a UDP socket on
// loopback and the clock, prints the offer as a JSON line, reads the answer as a JSON line,
// then sends H.264 frames (from x264 or from a file of Annex B access units) while feeding the
// engine datagrams and timeouts. Events and a summary are printed as key=value lines.
//
//   rtc_driver [--frames N] [--fps F] [--size WxH] [--annexb FILE] [--drop-every K]
//              [--linger-ms MS] [--max-seconds S] [--consent-interval-ms MS]
//              [--consent-timeout-ms MS]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/net_address.hpp"
#include "rtc/rtc.hpp"

// x264.h needs the fixed-width integer types before it.
#include <x264.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Zero in either consent field leaves the engine's own setting in place; a drop_every of 0 turns
// packet dropping off; max_seconds bounds the whole run, connected or not.
struct Options {
  int frames = 60;
  int fps = 30;
  int width = 320;
  int height = 240;
  std::string annexb;
  int drop_every = 0;
  int linger_ms = 1500;
  int max_seconds = 60;
  int consent_interval_ms = 0;
  int consent_timeout_ms = 0;
};

// Errors go to standard output as an "error " line among the key=value events, and end the run
// with status 1.
[[noreturn]] void die(const std::string& message) {
  std::cout << "error " << message << std::endl;
  std::exit(1);
}

// A synthetic moving picture encoded by x264: baseline, zero latency, SPS/PPS with each IDR.
class X264Source {
 public:
  // Average bitrate of 800 kbit/s and a keyframe interval of ten seconds' worth of frames, so IDR
  // pictures mostly come from requests; a failed open ends the run, so encoder_ is never null
  // afterwards.
  X264Source(int width, int height, int fps) : width_(width), height_(height) {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = std::uint32_t(fps);
    param.i_fps_den = 1;
    param.i_keyint_max = fps * 10;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_threads = 1;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = 800;
    x264_param_apply_profile(&param, "baseline");
    encoder_ = x264_encoder_open(&param);
    if (!encoder_) die("x264 did not open");
    x264_picture_alloc(&picture_, X264_CSP_I420, width, height);
  }
  ~X264Source() {
    x264_picture_clean(&picture_);
    x264_encoder_close(encoder_);
  }
  // Paints a diagonal luma ramp that shifts 4 levels a frame and flat chroma that changes by 3 a
  // frame, so each picture differs; reads the call's NAL payloads as one run of size bytes
  // starting at the first payload.
  std::pair<std::vector<std::uint8_t>, bool> next(bool keyframe) {
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x)
        picture_.img.plane[0][y * picture_.img.i_stride[0] + x] =
            std::uint8_t((x + y + index_ * 4) & 0xff);
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < height_ / 2; ++y)
        std::memset(picture_.img.plane[p] + y * picture_.img.i_stride[p],
                    (index_ * 3 + p * 60) & 0xff, std::size_t(width_ / 2));
    // The first picture gets pts 0; the index then counts up for the next call.
    picture_.i_pts = index_++;
    picture_.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(encoder_, &nals, &count, &picture_, &out);
    // With the zero-latency tune each input is expected to yield output at once; any call that
    // yields none ends the run.
    if (size <= 0) die("x264 produced no frame");
    return {std::vector<std::uint8_t>(nals[0].p_payload, nals[0].p_payload + size),
            bool(out.b_keyframe)};
  }

 private:
  int width_, height_;
  int index_ = 0;
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_{};
};

// Access units of an Annex B file: a new one starts at an AUD, SPS or PPS after a slice, or
// at a slice whose first_mb_in_slice is 0 after a slice.
std::vector<std::vector<std::uint8_t>> read_access_units(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::size_t> starts;  // offsets of start codes
  // Finds 3-byte start codes and widens one to 4 bytes when a zero precedes it. For 00 00 00 01
  // 67, the match is at i=1 and, since data[0] is 0, the start recorded is 0.
  for (std::size_t i = 0; i + 3 <= data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      std::size_t s = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
      starts.push_back(s);
      i += 2;
    }
  std::vector<std::vector<std::uint8_t>> units;
  std::vector<std::uint8_t> current;
  bool has_slice = false;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    // A third byte of 1 means a 3-byte code; otherwise the 4-byte form. In the example data[2] is
    // 0, so the header is at 4 and its type is 0x67 & 0x1f = 7, an SPS.
    std::size_t header = begin + (data[begin + 2] == 1 ? 3 : 4);
    // A start code with nothing after it is skipped, and its bytes are left out of every unit.
    if (header >= end) continue;
    int type = data[header] & 0x1f;
    bool slice = type == 1 || type == 5;
    // first_mb_in_slice is exp-Golomb coded, and a value of 0 is the single bit 1, so the top bit
    // of the byte after the NAL header marks a picture's first slice.
    bool first_slice = slice && header + 1 < end && (data[header + 1] & 0x80);
    // An AUD (9), SPS (7), PPS (8), SEI (6) or first slice ends the current unit only once it
    // holds a slice, so parameter sets are kept with the slices that follow them.
    bool boundary = has_slice && (type == 9 || type == 7 || type == 8 || type == 6 || first_slice);
    if (boundary) {
      units.push_back(std::move(current));
      current.clear();
      has_slice = false;
    }
    current.insert(current.end(), data.begin() + long(begin), data.begin() + long(end));
    has_slice = has_slice || slice;
  }
  // Bytes before the first start code are never part of any unit.
  if (!current.empty()) units.push_back(std::move(current));
  return units;
}

// True if any NAL is an IDR slice (type 5); a 4-byte start code contains a 3-byte one, so both
// forms match.
bool is_keyframe(const std::vector<std::uint8_t>& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
  return false;
}

class UdpSocket {
 public:
  UdpSocket() {
    // Binds to loopback with port 0, so the kernel picks a port; getsockname then reads it back as
    // the address for the host candidate.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind failed");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    local_ = *platform::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&address), length);
    // A 2 ms receive timeout keeps receive() from blocking, so the main loop can pace frames and
    // engine timeouts.
    timeval timeout{0, 2000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~UdpSocket() { ::close(fd_); }
  const platform::SocketAddress& local() const { return local_; }
  // Send failures are ignored, as they would be in a lossy network.
  void send(const rtc::Transmit& t) {
    sockaddr_storage storage{};
    auto length = t.destination.to_sockaddr(storage);
    ::sendto(fd_, t.contents.data(), t.contents.size(), 0, reinterpret_cast<sockaddr*>(&storage),
             length);
  }
  // Returns nothing on timeout, error or a source address that cannot be converted; a datagram
  // longer than size is cut short by recvfrom.
  std::optional<std::pair<platform::SocketAddress, std::size_t>> receive(std::uint8_t* buffer,
                                                                         std::size_t size) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto n = ::recvfrom(fd_, buffer, size, 0, reinterpret_cast<sockaddr*>(&storage), &length);
    if (n < 0) return std::nullopt;
    auto source =
        platform::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
    if (!source) return std::nullopt;
    return std::pair{*source, std::size_t(n)};
  }

 private:
  int fd_ = -1;
  platform::SocketAddress local_;
};

// Shared by drain() and main(): drain records what events report, and main clears
// keyframe_requested and sets dropping before each frame.
struct State {
  bool connected = false;
  bool closed = false;
  bool keyframe_requested = false;
  std::uint64_t dropped = 0;
  std::uint64_t originals = 0;
  bool dropping = false;
  int drop_every = 0;
};

// Events of other kinds print nothing.
void print_event(const rtc::Event& event) {
  std::visit(
      [](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, rtc::Connected>) {
          std::cout << "event=connected" << std::endl;
        } else if constexpr (std::is_same_v<T, rtc::Closed>) {
          std::cout << "event=closed reason=\"" << e.reason << "\"" << std::endl;
        } else if constexpr (std::is_same_v<T, rtc::KeyframeRequest>) {
          std::cout << "event=keyframe_request mid=" << e.mid
                    << " fir=" << (e.full_intra_request ? "true" : "false") << std::endl;
        } else if constexpr (std::is_same_v<T, rtc::PeerStats>) {
          std::cout << "event=peer_stats packets=" << e.packets_sent << " frames=" << e.frames_sent
                    << " nacks=" << e.nack_count << " retransmitted=" << e.retransmitted_packets
                    << " plis=" << e.pli_count
                    << " rtt_us=" << (e.round_trip_time ? e.round_trip_time->count() : -1)
                    << std::endl;
        } else if constexpr (std::is_same_v<T, rtc::ChannelOpen>) {
          std::cout << "event=channel_open label=" << e.label << " stream=" << e.stream
                    << std::endl;
        }
      },
      event);
}

// The send session's drain: outputs until a future timeout, at most 1024 timeout inputs.
Clock::time_point drain(rtc::Rtc& engine, UdpSocket& socket, State& state) {
  // The 1024 cap keeps an engine that keeps naming past instants from holding the loop; in that
  // case the returned deadline may already be past, and main handles it on its next idle pass.
  int timeouts = 0;
  for (;;) {
    auto output = engine.poll_output();
    if (!output) die("engine: " + output.error().message);
    if (auto* at = std::get_if<rtc::Instant>(&*output)) {
      auto now = Clock::now();
      if (*at > now || timeouts >= 1024) return *at;
      if (auto ok = engine.handle_timeout(now); !ok) die("engine: " + ok.error().message);
      ++timeouts;
    } else if (auto* t = std::get_if<rtc::Transmit>(&*output)) {
      // Loss on the way out: original media packets only (RTX is payload type 109).
      bool media = t->contents.size() > 12 && (t->contents[0] & 0xc0) == 0x80 &&
                   (t->contents[1] & 0x7f) == 108;
      // originals counts only media packets seen while dropping is on; with drop_every 10, the
      // 10th, 20th, and so on of those are dropped, but their buffers still go back to the engine.
      if (media && state.dropping && state.drop_every > 0 &&
          ++state.originals % std::uint64_t(state.drop_every) == 0) {
        ++state.dropped;
        engine.recycle(std::move(t->contents));
        continue;
      }
      socket.send(*t);
      engine.recycle(std::move(t->contents));
    } else {
      // Any output that is neither an instant nor a transmit is taken to be an event.
      const auto& event = std::get<rtc::Event>(*output);
      print_event(event);
      if (std::holds_alternative<rtc::Connected>(event)) state.connected = true;
      if (std::holds_alternative<rtc::Closed>(event)) {
        state.connected = false;
        state.closed = true;
      }
      if (std::holds_alternative<rtc::KeyframeRequest>(event)) state.keyframe_requested = true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Options are read as name/value pairs; a trailing name with no value is ignored, and an unknown
  // name ends the run.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--frames")
      options.frames = std::stoi(value);
    else if (name == "--fps")
      options.fps = std::stoi(value);
    else if (name == "--size")
      std::sscanf(value.c_str(), "%dx%d", &options.width, &options.height);
    else if (name == "--annexb")
      options.annexb = value;
    else if (name == "--drop-every")
      options.drop_every = std::stoi(value);
    else if (name == "--linger-ms")
      options.linger_ms = std::stoi(value);
    else if (name == "--max-seconds")
      options.max_seconds = std::stoi(value);
    else if (name == "--consent-interval-ms")
      options.consent_interval_ms = std::stoi(value);
    else if (name == "--consent-timeout-ms")
      options.consent_timeout_ms = std::stoi(value);
    else
      die("unknown option " + name);
  }

  // The socket must exist first, since its bound address becomes the engine's only host candidate;
  // the drain after adding it flushes whatever the engine produced before the offer is built.
  UdpSocket socket;
  rtc::RtcConfig config;
  if (options.consent_interval_ms)
    config.consent_interval = std::chrono::milliseconds(options.consent_interval_ms);
  if (options.consent_timeout_ms)
    config.consent_timeout = std::chrono::milliseconds(options.consent_timeout_ms);
  auto created = rtc::Rtc::create(config, Clock::now());
  if (!created) die(created.error().message);
  auto& engine = *created;
  auto candidate = engine.host_candidate(socket.local(), rtc::Protocol::udp);
  if (!candidate || !engine.add_local_candidate(*candidate)) die("local candidate was refused");
  State state;
  state.drop_every = options.drop_every;
  drain(engine, socket, state);
  // One send-only video media and one data channel; apply() yields the offer (first) and the
  // pending state that accept_answer() consumes (second).
  auto change = engine.sdp_api();
  auto mid =
      change.add_media(rtc::MediaKind::video, rtc::Direction::send_only, "myvornel", "screen");
  change.add_channel("myvornel-control");
  auto applied = change.apply();
  if (!applied) die("no offer");
  drain(engine, socket, state);
  std::cout << nlohmann::json{{"offer", applied->first.to_sdp_string()}}.dump() << std::endl;

  std::string line;
  // The answer must arrive as one JSON line on standard input with an "answer" string.
  if (!std::getline(std::cin, line)) die("no answer");
  auto answer =
      rtc::SdpAnswer::from_sdp_string(nlohmann::json::parse(line).at("answer").get<std::string>());
  if (!answer) die("answer: " + answer.error().message);
  if (auto ok = engine.accept_answer(std::move(applied->second), std::move(*answer)); !ok)
    die("accept: " + ok.error().message);
  auto next_timeout = drain(engine, socket, state);

  std::vector<std::vector<std::uint8_t>> file_units;
  // A file overrides --frames with its unit count; an empty file yields no units, so the x264
  // source is made but frames is 0 and nothing is sent.
  if (!options.annexb.empty()) {
    file_units = read_access_units(options.annexb);
    options.frames = int(file_units.size());
  }
  std::unique_ptr<X264Source> x264;
  if (file_units.empty())
    x264 = std::make_unique<X264Source>(options.width, options.height, options.fps);

  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(options.max_seconds);
  std::optional<Clock::time_point> finished_at;
  std::optional<Clock::time_point> next_frame;
  int sent = 0, keyframes = 0;
  std::uint8_t buffer[2048];
  auto step = std::chrono::microseconds(1000000 / options.fps);
  while (Clock::now() < deadline && !state.closed) {
    auto now = Clock::now();
    if (finished_at && now - *finished_at >= std::chrono::milliseconds(options.linger_ms)) break;
    // Frames wait for the connection; next_frame advances from its own previous value, not from
    // now, so a late frame does not shift later ones, and the first is sent as soon as the engine
    // reports it is connected.
    if (state.connected && sent < options.frames && (!next_frame || now >= *next_frame)) {
      next_frame = next_frame.value_or(now) + step;
      std::vector<std::uint8_t> au;
      bool key = false;
      if (x264) {
        // A peer's keyframe request forces an IDR from x264; file units are sent as they are, and
        // the request is just cleared.
        std::tie(au, key) = x264->next(state.keyframe_requested);
      } else {
        au = file_units[std::size_t(sent)];
        key = is_keyframe(au);
      }
      state.keyframe_requested = false;
      // A loss is only noticed, and so repaired, when later packets arrive, and the last frame
      // only reaches a receiver's decoder once another begins: the tail is sent whole.
      state.dropping = sent + 3 < options.frames;
      auto writer = engine.writer(mid);
      if (!writer) die("no writer");
      auto params = writer->payload_params();
      if (params.empty() || !params.front().is_h264()) die("H.264 was not negotiated");
      writer->set_abs_capture_time(std::chrono::system_clock::now());
      // RTP time runs at 90 kHz: at 30 fps frame n is stamped n * 3000; integer division truncates
      // rates that do not divide 90000 evenly.
      auto ok =
          writer->write(params.front().payload_type, now,
                        {std::uint64_t(sent) * std::uint64_t(90000 / options.fps), 90000}, au);
      if (!ok) die("write: " + ok.error().message);
      ++sent;
      keyframes += key;
      std::cout << "frame index=" << sent - 1 << " bytes=" << au.size()
                << " key=" << (key ? "true" : "false") << std::endl;
      if (sent == options.frames) {
        finished_at = Clock::now();
        std::cout << "frames_done sent=" << sent << std::endl;
      }
      // Drain right away, so the packets of the frame go out before the loop waits on the socket.
      next_timeout = drain(engine, socket, state);
      continue;
    }
    auto received = socket.receive(buffer, sizeof buffer);
    // Nothing arrived within about 2 ms; run the engine's timeout only if the deadline from the
    // last drain has passed.
    if (!received) {
      if (Clock::now() >= next_timeout) {
        if (auto ok = engine.handle_timeout(Clock::now()); !ok)
          die("engine: " + ok.error().message);
        next_timeout = drain(engine, socket, state);
      }
      continue;
    }
    auto ok = engine.handle_receive(Clock::now(), rtc::Protocol::udp, received->first,
                                    socket.local(), {buffer, received->second});
    // A datagram the engine refuses is reported but does not end the run.
    if (!ok) std::cout << "receive_error " << ok.error().message << std::endl;
    next_timeout = drain(engine, socket, state);
  }
  std::cout << "summary frames=" << sent << " keyframes=" << keyframes
            << " dropped=" << state.dropped << " closed=" << (state.closed ? "true" : "false")
            << std::endl;
  return 0;
}
