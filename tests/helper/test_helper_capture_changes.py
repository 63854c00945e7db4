"""The capture helper while what it captures changes under it: the screen resized, a monitor
removed, a window unmapped and mapped again. Each test runs its own X server."""

import contextlib
import io
import struct
import subprocess
import threading
import time

import av
import pytest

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


def shows(picture, width, height):
    """Whether a decoded 1280x720 picture is the white screen of width x height, letterboxed
    with black bars, with the red window at 1500,1000 (100x200) where it lies on it."""
    scale = min(1280 / width, 720 / height)
    left = round((1280 - width * scale) / 2)
    if left > 16 and max(picture[360, left // 2].max(), picture[360, left - 8].max()) > 64:
        return False
    if picture[360, left + 8].min() < 128:
        return False
    if width <= 1550 or height <= 1050:
        return True
    red = picture[round(1050 * scale), left + round(1550 * scale)]
    return red[0] > 150 and red[1] < 100


@pytest.mark.parametrize("client_monitor, captured", [
    (False, [(1920, 1080), (1024, 768), (1600, 1200)]),
    # A monitor a client set at the first screen's size stays so; the screen's edges bound it.
    (True, [(1920, 1080), (1024, 768), (1600, 1080)]),
], ids=["servers_own_monitor", "monitor_set_by_a_client"])
def test_screen_shrunk_then_grown_while_capturing(client_monitor, captured):
    with Xephyr(1920, 1080) as server, contextlib.ExitStack() as stack:
        if client_monitor:
            xrandr(server, "--setmonitor", "wide", "1920/480x1080/270+0+0", "none")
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
                    assert frame is not None, "the frames stopped (the helper ended or stalled)"
                    frames.append(frame)
                xrandr(server, "-s", size)
            finish(helper, frames)
        # The duration is honoured whatever the screen did.
        assert time.monotonic() - started >= 3.5

    annexb = b"".join(payload for _, payload in frames)
    with av.open(io.BytesIO(annexb), format="h264") as container:
        pictures = [p.to_ndarray(format="rgb24") for p in container.decode(video=0)]
    assert len(pictures) == len(frames)
    # Every picture shows one of the sizes, the last one the grown screen whole.
    for index, picture in enumerate(pictures):
        assert any(shows(picture, *size) for size in captured), index
    assert shows(pictures[0], *captured[0])
    assert any(shows(p, *captured[1]) and not shows(p, *captured[2]) for p in pictures)
    assert shows(pictures[-1], *captured[2])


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
