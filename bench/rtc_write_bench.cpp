// Writing H.264 through a connected engine until its datagrams are out: packetising, RTP
// headers with absolute capture time, the retransmission history and SRTP protection. The
// figure is Mbit/s of H.264 payload on one core. Frames are 33 ms apart in the engine's time, and
// its timeouts are served as they fall due, so large frames pass through the pacer.
#include <benchmark/benchmark.h>

#include "rtc/rtc.hpp"
#include "tests/rtc/loopback_peer.hpp"

namespace {

std::vector<std::uint8_t> access_unit(std::size_t bytes) {
  std::vector<std::uint8_t> au{0, 0, 0, 1, 0x65};
  for (std::size_t i = 0; i < bytes; ++i) au.push_back(std::uint8_t(i * 31 + 7) | 1);
  return au;
}

void write_frames(benchmark::State& state, bool gcm) {
  rtc::Instant now{};
  rtc::RtcConfig config;
  config.consent_timeout = std::chrono::hours(24);  // no peer answers checks here
  auto engine = rtc::Rtc::create(config, now).value();
  rtc_test::LoopbackPeer peer(gcm);
  auto mid = peer.connect(engine, now, false);
  if (!mid) {
    state.SkipWithError(mid.error().message.c_str());
    return;
  }
  auto writer = engine.writer(*mid).value();
  auto frame = access_unit(std::size_t(state.range(0)));
  std::uint64_t rtp_time = 0;
  std::size_t datagrams = 0;
  auto next_frame = now;
  for (auto _ : state) {
    now = next_frame;
    next_frame += std::chrono::milliseconds(33);
    writer.set_abs_capture_time(std::chrono::system_clock::time_point{});
    if (!writer.write(108, now, {rtp_time += 3000, 90000}, frame)) state.SkipWithError("write");
    for (;;) {
      auto output = engine.poll_output();
      if (!output) break;
      if (auto* at = std::get_if<rtc::Instant>(&*output)) {
        if (*at >= next_frame) break;
        now = *at;
        if (!engine.handle_timeout(now)) state.SkipWithError("timeout");
        continue;
      }
      if (auto* t = std::get_if<rtc::Transmit>(&*output)) {
        benchmark::DoNotOptimize(t->contents.data());
        ++datagrams;
        engine.recycle(std::move(t->contents));
      }
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
  state.counters["payload_Mbit/s"] = benchmark::Counter(
      double(state.iterations()) * double(state.range(0)) * 8 / 1e6, benchmark::Counter::kIsRate);
  state.counters["datagrams/frame"] = double(datagrams) / double(state.iterations());
}

void BM_write_aes_cm_sha1_80(benchmark::State& state) { write_frames(state, false); }
void BM_write_aead_aes_128_gcm(benchmark::State& state) { write_frames(state, true); }

BENCHMARK(BM_write_aes_cm_sha1_80)->Arg(20000)->Arg(200000)->Arg(2000000);
BENCHMARK(BM_write_aead_aes_128_gcm)->Arg(20000)->Arg(200000)->Arg(2000000);

}  // namespace
