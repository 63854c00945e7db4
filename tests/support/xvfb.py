"""An Xvfb server for one test, on a display number it picks itself (-displayfd).

    with Xvfb(1280, 720) as xvfb:
        subprocess.run([...], env=xvfb.env())

Xephyr(1920, 1080) is used the same way where a test resizes the screen: Xvfb's RandR refuses
to, Xephyr (shown in an Xvfb of its own) resizes to any of the modes `xrandr` lists.
"""

import os
import select
import signal
import subprocess
import time


def _launch(command, env, timeout):
    """Starts an X server with -displayfd; returns the process and its display name."""
    read_end, write_end = os.pipe()
    try:
        process = subprocess.Popen(
            [command[0], "-displayfd", str(write_end), *command[1:]],
            pass_fds=(write_end,), env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.close(write_end)
    try:
        text = b""
        deadline = time.monotonic() + timeout
        while b"\n" not in text:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                raise RuntimeError(f"{command[0]} did not report its display in time")
            chunk = os.read(read_end, 32)
            if not chunk:
                raise RuntimeError(f"{command[0]} ended before it reported its display")
            text += chunk
        return process, ":" + text.split(b"\n")[0].decode()
    except BaseException:
        _stop(process)
        raise
    finally:
        os.close(read_end)


def _stop(process):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Xvfb:
    def __init__(self, width=640, height=480, extra_args=(), timeout=30.0):
        self.width = width
        self.height = height
        self.extra_args = list(extra_args)
        self.timeout = timeout
        self.process = None
        self.display = None

    def start(self):
        self.process, self.display = _launch(
            ["Xvfb", "-screen", "0", f"{self.width}x{self.height}x24", "-nolisten", "tcp",
             "-noreset", *self.extra_args], None, self.timeout)
        return self

    def env(self, base=None):
        """A copy of `base` (default: this process's environment) with DISPLAY set."""
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.display
        return env

    def stop(self):
        _stop(self.process)
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


class Xephyr(Xvfb):
    def __init__(self, width=1920, height=1080, timeout=30.0):
        super().__init__(width, height, timeout=timeout)
        self.host = Xvfb(640, 480, timeout=timeout)

    def start(self):
        self.host.start()
        try:
            self.process, self.display = _launch(
                ["Xephyr", "-screen", f"{self.width}x{self.height}", "-resizeable", "-nolisten",
                 "tcp", "-noreset"], self.host.env(), self.timeout)
        except BaseException:
            self.host.stop()
            raise
        return self

    def stop(self):
        super().stop()
        self.host.stop()
