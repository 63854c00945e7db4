"""How often the capture helper sends frames, run as a program under an Xvfb of each test's own:
a still screen gives its first frame and then about one a second, a changing one frames near the
rate, and a keyframe request on a still screen is answered by the next repeat."""

import os
import subprocess
import threading
import time

import pytest

from support.frame_stream import frames_of, read_frame
from support.xvfb import Xvfb

HELPER = os.path.join(os.environ["MYVORNEL_BIN_DIR"], "myvornel-wgc-encoder")
TOOL = os.path.join(os.environ["MYVORNEL_BUILD_DIR"], "tools", "x11_test_window")


@pytest.mark.parametrize("moving", [False, True], ids=["still", "moving"])
def test_frames_follow_the_screen(moving):
    args = ["--width", "640", "--height", "480", "--fps", "60", "--duration", "3"]
    with Xvfb(640, 480) as xvfb:
        tool_args = ["--size", "200x200"] + (["--animate", "4"] if moving else [])
        window = subprocess.Popen([TOOL, *tool_args], env=xvfb.env(), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert window.stdout.readline().startswith("ready ")
            result = subprocess.run([HELPER, *args], env=xvfb.env(), stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=60)
        finally:
            window.stdin.close()
            window.wait(10)
    assert result.returncode == 0, result.stderr.decode()
    frames = frames_of(result.stdout)
    assert frames and frames[0][1]
    if not moving:
        # The first frame, then the picture again about every second of the three.
        assert 2 <= len(frames) <= 5, len(frames)
        return
    assert len(frames) >= 60  # about 180 on an idle machine
    span_s = (frames[-1][0] - frames[0][0]) / 1e9
    assert len(frames) <= span_s * 60 + 2  # never above the frame rate


def test_keyframe_request_on_a_still_screen_is_answered():
    with Xvfb(640, 480) as xvfb:
        helper = subprocess.Popen(
            [HELPER, "--width", "640", "--height", "480", "--duration", "600"], env=xvfb.env(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # A helper that stops sending frames would block the reads below for ever.
        watchdog = threading.Timer(60, helper.kill)
        watchdog.start()
        try:
            assert read_frame(helper.stdout)[1]
            assert not read_frame(helper.stdout)[1]  # a repeat of the still picture
            asked = time.time_ns()
            helper.stdin.write(b"KEYFRAME\n")
            helper.stdin.flush()
            # The next frames include a keyframe captured after the request.
            for _ in range(3):
                capture_ns, keyframe, _ = read_frame(helper.stdout)
                if keyframe:
                    break
            assert keyframe and capture_ns > asked
        finally:
            watchdog.cancel()
            helper.kill()
            helper.wait()
