"""An Xvfb server for one test, on a display number it picks itself (-displayfd).

    with Xvfb(1280, 720) as xvfb:
        subprocess.run([...], env=xvfb.env())
"""

import os
import select
import signal
import subprocess
import time


class Xvfb:
    def __init__(self, width=640, height=480, extra_args=(), timeout=30.0):
        self.width = width
        self.height = height
        self.extra_args = list(extra_args)
        self.timeout = timeout
        self.process = None
        self.display = None

    def start(self):
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 f"{self.width}x{self.height}x24", "-nolisten", "tcp", "-noreset",
                 *self.extra_args],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        try:
            text = b""
            deadline = time.monotonic() + self.timeout
            while b"\n" not in text:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise RuntimeError("Xvfb did not report its display in time")
                chunk = os.read(read_end, 32)
                if not chunk:
                    raise RuntimeError("Xvfb ended before it reported its display")
                text += chunk
            self.display = ":" + text.split(b"\n")[0].decode()
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
        return self

    def env(self, base=None):
        """A copy of `base` (default: this process's environment) with DISPLAY set."""
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.display
        return env

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
