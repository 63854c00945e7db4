"""The capture helper while what it captures changes under it: the screen resized, a monitor
removed, a window unmapped and mapped again. Each test runs its own X server."""

import contextlib
import io
import struct
import subprocess
import threading
import time

import av

from support.xvfb import Xephyr, Xvfb
from test_helper_modes import HELPER, ToolWindow, text

HEADER = struct.Struct("<8sIQI")


def xrandr(server, *args):
    subprocess.run(["xrandr", *args], env=server.env(), check=True, capture_output=True,
                   timeout=30)


@contextlib.contextmanager
def running_helper(server, *args, limit=60):
    """The helper capturing on `server`; killed after `limit` seconds (its stream then ends and
    it fails) or when the test leaves early."""
    process = subprocess.Popen([HELPER, *args], env=server.env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    watchdog = threading.Timer(limit, process.kill)
    watchdog.start()
    try:
        yield process
    finally:
        watchdog.cancel()
        if process.poll() is None:
            process.kill()
        process.wait()


def read_frame(stream):
    """The next (capture time in ns, payload) of the frame stream, or None at its end."""
    header = stream.read(HEADER.size)
    if len(header) < HEADER.size:
        return None
    magic, length, capture_ns, _ = HEADER.unpack(header)
    assert magic == b"QVRN2641"
    return capture_ns, stream.read(length)


def finish(process, frames):
    """Reads the rest of the stream into `frames`; the helper's standard error once it ended."""
    while (frame := read_frame(process.stdout)) is not None:
        frames.append(frame)
    err = process.stderr.read()
    process.wait()
    assert process.returncode == 0, text(err)
    summary = [line for line in text(err).splitlines()
               if line.startswith("native_encoder_summary ")]
    assert len(summary) == 1, text(err)
    return text(err)


def command(window, line):
    window.process.stdin.write(line + "\n")
    window.process.stdin.flush()
    assert window.process.stdout.readline() == "done\n"


def test_screen_shrunk_then_grown_while_capturing():
    with Xephyr(1920, 1080) as server, contextlib.ExitStack() as stack:
        for spec in (("--size", "1920x1200", "--colour", "ffffff"),
                     # below the first screen's bottom edge in part, inside the last one whole
                     ("--size", "100x200", "--position", "1500,1000", "--colour", "ff0000")):
            window = ToolWindow(server, *spec)
            stack.callback(window.close)
        # Something that keeps changing, so that frames keep coming.
        clock = subprocess.Popen(
            ["xterm", "-geometry", "20x2+0+0", "-e", "sh", "-c",
             "while :; do date +%s.%N; sleep 0.02; done"],
            env=server.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        stack.callback(lambda: (clock.kill(), clock.wait()))

        started = time.monotonic()
        with running_helper(server, "--width", "1280", "--height", "720", "--duration",
                            "4") as helper:
            frames = []
            for size, count in (("1024x768", 5), ("1600x1200", 10)):
                while len(frames) < count:
                    frame = read_frame(helper.stdout)
                    assert frame is not None, "the helper ended before the screen was resized"
                    frames.append(frame)
                xrandr(server, "-s", size)
            finish(helper, frames)
        # The duration is honoured whatever the screen did.
        assert time.monotonic() - started >= 3.5

    annexb = b"".join(payload for _, payload in frames)
    with av.open(io.BytesIO(annexb), format="h264") as container:
        pictures = [p.to_ndarray(format="rgb24") for p in container.decode(video=0)]
    assert len(pictures) == len(frames)

    def phase(picture):
        # 16:9 fills the frame; 4:3 (both later sizes) is pillarboxed to 960x720; only the
        # whole 1600x1200 screen shows the red window at its lower right.
        if picture[360, 80].min() > 128:
            return 0
        assert picture[360, 130].max() < 64 and picture[360, 640].min() > 128
        red = picture[690, 1090]
        return 2 if red[0] > 150 and red[1] < 100 else 1

    phases = [phase(picture) for picture in pictures]
    assert phases == sorted(phases) and set(phases) == {0, 1, 2}, phases


def test_capture_ends_with_its_summary_when_its_monitor_is_removed():
    with Xvfb(640, 480) as server:
        xrandr(server, "--setmonitor", "left", "320/80x480/120+0+0", "none")
        xrandr(server, "--setmonitor", "right", "320/80x480/120+320+0", "none")
        with running_helper(server, "--display-id", "2", "--duration", "600") as helper:
            frames = [read_frame(helper.stdout)]
            assert frames[0] is not None
            xrandr(server, "--delmonitor", "right")
            err = finish(helper, frames)
        assert " captured_frames=0 " not in err


def test_unmapped_window_pauses_the_capture_until_it_is_mapped_again():
    with Xvfb(640, 480) as server:
        window = ToolWindow(server, "--title", "minimised for a while")
        try:
            started = time.monotonic()
            with running_helper(server, "--source", "window", "--window-id", str(window.id),
                                "--duration", "3") as helper:
                frames = [read_frame(helper.stdout)]
                assert frames[0] is not None
                command(window, "unmap")
                unmapped_ns = time.time_ns()
                time.sleep(1.5)
                mapped_ns = time.time_ns()
                command(window, "map")
                finish(helper, frames)
            # Not closed by the unmap: the run ends by its duration.
            assert time.monotonic() - started >= 2.5
        finally:
            window.close()
    captured = [capture_ns for capture_ns, _ in frames]
    assert not [t for t in captured if unmapped_ns + 500_000_000 < t < mapped_ns]
    assert [t for t in captured if t > mapped_ns], "no frame after the window was mapped again"
