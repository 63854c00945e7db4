// H.264 packetisation plus RTP header writing for one 1080p-sized access unit, reported as
// Mbit/s of H.264 payload. The engine later adds SRTP on top of the same loop.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "rtc/h264_packetizer.hpp"
#include "rtc/ntp.hpp"
#include "rtc/rtp.hpp"

namespace {

constexpr std::size_t payload_budget = 1200;

// SPS, PPS and one IDR slice of about 60 KB, with no accidental start codes.
std::vector<std::byte> access_unit(std::size_t slice_size) {
  std::mt19937 random(7);
  std::vector<std::byte> out;
  auto add = [&](std::uint8_t header, std::size_t size) {
    for (int b : {0, 0, 0, 1}) out.push_back(std::byte(b));
    out.push_back(std::byte{header});
    for (std::size_t i = 1; i < size; ++i) out.push_back(std::byte(random() % 255 + 1));
  };
  add(0x67, 16);
  add(0x68, 4);
  add(0x65, slice_size);
  return out;
}

void PacketizeAndWriteRtp(benchmark::State& state) {
  const auto frame = access_unit(static_cast<std::size_t>(state.range(0)));
  rtc::h264::Packetizer packetizer(payload_budget);
  std::array<std::byte, rtc::rtp::max_header_size + payload_budget> packet{};
  rtc::rtp::Header header{false, 108, 0, 0, 0x11223344};
  header.abs_capture_time = rtc::ntp::from_system(std::chrono::system_clock::now());
  std::size_t payload_bytes = 0;
  std::size_t packets = 0;
  for (auto _ : state) {
    if (!packetizer.begin(frame)) state.SkipWithError("no NAL units");
    header.timestamp += 3000;
    const std::size_t header_size = rtc::rtp::header_size(header);
    while (auto payload = packetizer.next_into(std::span(packet).subspan(header_size))) {
      header.marker = payload->marker;
      rtc::rtp::write_header(header, packet);
      ++header.sequence;
      payload_bytes += payload->bytes.size();
      ++packets;
      benchmark::DoNotOptimize(packet.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(payload_bytes));
  state.counters["payload_Mbit/s"] =
      benchmark::Counter(static_cast<double>(payload_bytes) * 8 / 1e6, benchmark::Counter::kIsRate);
  state.counters["packets/frame"] =
      static_cast<double>(packets) / static_cast<double>(state.iterations());
}
BENCHMARK(PacketizeAndWriteRtp)->Arg(60 * 1024)->Arg(8 * 1024);

}  // namespace
