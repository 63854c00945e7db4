#!/usr/bin/python3
"""Whole-program pacing figures of the capture helper under Xvfb:
- on a screen that changes every few milliseconds (a test window moving a square every 4 ms),
  at each frame rate: latency from the capture time in a frame's header to the frame read whole
  from the helper's standard output (p50, p95), frames out per second, and the helper's summary
  counters (captured, encoded, replaced, deferred); beside them what the helper reports of its
  own work, in whole milliseconds: the capture callback with the conversion (median of its
  handler_p50_ms), the wait in the frame mailbox (mailbox_wait_p50_ms) and the encoder
  (mft_p50_ms);
- on a still screen: the helper's CPU time per second of capture, over the whole run and in
  the steady state (from 2 s after the start to 1 s before the end), and frames out per second.

    bench/helper_pacing_bench.py [--seconds 8] [--fps 30 60] [--repeat 3]
                                 [--width 1280] [--height 720] [--build build/release]

The first second of every run is left out of the latency and rate figures (encoder warm-up).
Each run prints one line; repeat runs show the spread on a shared machine.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
from support.frame_stream import read_frame  # noqa: E402
WARM_UP_S = 1.0


def options(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--fps", type=int, nargs="+", default=[30, 60])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=720)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    return parser.parse_args(argv)


def percentile(samples, p):
    ordered = sorted(samples)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[rank - 1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def capture(o, xvfb, fps):
    """One helper run on the display; returns (arrivals as (read_ns, capture_ns), summary,
    CPU seconds of the helper, wall seconds, steady CPU milliseconds per second)."""
    helper = os.path.join(o.build, "bin", "myvornel-wgc-encoder")
    args = [helper, "--source", "screen", "--width", str(o.width), "--height", str(o.height),
            "--fps", str(fps), "--duration", str(int(o.seconds))]
    started = time.monotonic()
    process = subprocess.Popen(args, env=xvfb.env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    errors = []
    reader = threading.Thread(target=lambda: errors.append(process.stderr.read()))
    reader.start()
    steady_cpu = []

    def sample_steady_cpu():
        if o.seconds <= 3:
            return
        time.sleep(2)
        before = cpu_seconds(process.pid)
        time.sleep(o.seconds - 3)
        steady_cpu.append((cpu_seconds(process.pid) - before) * 1000 / (o.seconds - 3))

    sampler = threading.Thread(target=sample_steady_cpu)
    sampler.start()
    arrivals = []
    while (frame := read_frame(process.stdout)) is not None:
        arrivals.append((time.time_ns(), frame[0]))
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - started
    reader.join()
    sampler.join()
    stderr = errors[0].decode(errors="replace") if errors else ""
    if process.returncode != 0:
        raise RuntimeError(f"the helper failed ({process.returncode}): {stderr}")
    line = next((l for l in stderr.splitlines() if l.startswith("native_encoder_summary ")), "")
    summary = dict(re.findall(r"(\w+)=(\d+)", line))
    for key, pattern in (("convert_ms", r"^capture_timing .*handler_p50_ms=(\d+)"),
                         ("mailbox_wait_ms", r"^latency_breakdown mailbox_wait_p50_ms=(\d+)"),
                         ("encode_ms", r"^latency_breakdown .*mft_p50_ms=(\d+)")):
        values = [int(v) for v in re.findall(pattern, stderr, re.MULTILINE)]
        if values:
            summary[key] = str(statistics.median(values))
    return (arrivals, summary, usage.ru_utime + usage.ru_stime, wall,
            steady_cpu[0] if steady_cpu else float("nan"))


def steady(arrivals):
    """The arrivals after the warm-up, and their rate per second."""
    if not arrivals:
        return [], 0.0
    first = arrivals[0][0]
    kept = [a for a in arrivals if a[0] - first >= WARM_UP_S * 1e9]
    if len(kept) < 2:
        return kept, 0.0
    span = (kept[-1][0] - kept[0][0]) / 1e9
    return kept, (len(kept) - 1) / span


def changing_screen(o, xvfb, fps):
    arrivals, summary, _, _, _ = capture(o, xvfb, fps)
    kept, rate = steady(arrivals)
    latency = [(read - captured) / 1e6 for read, captured in kept]
    return {"p50_ms": statistics.median(latency) if latency else float("nan"),
            "p95_ms": percentile(latency, 95) if latency else float("nan"),
            "frames_per_s": rate, **summary}


def still_screen(o, xvfb):
    arrivals, summary, cpu, wall, steady_cpu = capture(o, xvfb, 30)
    _, rate = steady(arrivals)
    return {"cpu_ms_per_s": cpu * 1000 / wall, "steady_cpu_ms_per_s": steady_cpu,
            "frames_per_s": rate, **summary}


def show(label, figures):
    keys = ("p50_ms", "p95_ms", "convert_ms", "mailbox_wait_ms", "encode_ms", "frames_per_s", "cpu_ms_per_s", "steady_cpu_ms_per_s",
            "captured_frames",
            "encoded_frames", "frames_replaced", "frames_deferred")
    parts = []
    for key in keys:
        if key in figures:
            value = figures[key]
            parts.append(f"{key}={value:.1f}" if isinstance(value, float) else f"{key}={value}")
    print(f"{label} " + " ".join(parts), flush=True)


def main():
    o = options()
    from support.xvfb import Xvfb
    tool = os.path.join(o.build, "tools", "x11_test_window")
    with Xvfb(o.width, o.height) as xvfb:
        window = subprocess.Popen([tool, "--size", f"{o.width}x{o.height}", "--animate", "4"],
                                  env=xvfb.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        try:
            assert window.stdout.readline().startswith("ready ")
            for run in range(o.repeat):
                for fps in o.fps:
                    show(f"changing fps={fps} run={run + 1}", changing_screen(o, xvfb, fps))
        finally:
            window.stdin.close()
            window.wait(10)
    with Xvfb(o.width, o.height) as xvfb:
        for run in range(o.repeat):
            show(f"still fps=30 run={run + 1}", still_screen(o, xvfb))


if __name__ == "__main__":
    main()
