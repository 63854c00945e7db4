"""What the sender's end-to-end tests share: a fresh network namespace with only loopback, a
TLS test receiver that answers offers with aiortc, and `myvornel` runs fed by the frame
producer (frames-stdin) or by a helper program.

A test file calls `run_in_namespace(__file__)` at import; outside the namespace that defines one
test that runs the file again under `unshare -n`, inside it nothing."""

import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

BIN = os.environ.get("MYVORNEL_BIN_DIR", "")
BUILD = os.environ.get("MYVORNEL_BUILD_DIR", "")
TOOLS = os.path.join(BUILD, "tools")
SENDER = os.path.join(BIN, "myvornel")
PRODUCER = os.path.join(TOOLS, "frame_producer")
NAMESPACE_FLAG = "MYVORNEL_SEND_NETNS"
CODE = "123456"


def in_namespace():
    return os.environ.get(NAMESPACE_FLAG) == "1"


def namespace_test(path):
    """The one test a WebRTC test file has outside its namespace: itself, run again inside."""

    def test_in_fresh_network_namespace():
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            pytest.skip("needs root and unshare for a network namespace")
        env = dict(os.environ, **{NAMESPACE_FLAG: "1"})
        result = subprocess.run(
            ["unshare", "-n", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
             "-x", os.path.abspath(path)],
            env=env, capture_output=True, text=True, timeout=580)
        print(result.stdout[-30000:])
        print(result.stderr[-5000:], file=sys.stderr)
        assert result.returncode == 0

    return test_in_fresh_network_namespace


def loopback_up():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class MediaRig:
    """A TLS receiver with a pinned self-signed certificate and an aiortc answerer."""

    def __init__(self, directory, mode="normal", decode=True, **receiver_options):
        from receiver.certs import CertFactory
        from receiver.receiver import Receiver
        from receiver.webrtc_answer import MediaReceiver

        self.leaf = CertFactory(directory).leaf("receiver", None, ["IP:127.0.0.1"])
        self.events = []
        self.media = MediaReceiver(self.events.append, mode=mode, decode=decode)
        receiver_options.setdefault("pairing_code", CODE)
        receiver_options.setdefault("offer_handler", self.media.answer)
        receiver_options.setdefault("stop_handler", self.media.stop)
        self.receiver = Receiver(tls_chain=self.leaf.chain, tls_key=self.leaf.key,
                                 **receiver_options).start()

    def sender_options(self, code=CODE, trust_store=None):
        options = ["--destination", self.receiver.address, "--tls-leaf-sha256", self.leaf.sha256]
        if code:
            options += ["--pairing-code", code]
        if trust_store:
            options += ["--trust-store", str(trust_store)]
        return options

    def close(self):
        self.receiver.stop()
        self.media.close()


class Run:
    """A running sender with its standard error collected line by line."""

    def __init__(self, arguments, stdin=None, stdout=None, program=SENDER, env=None):
        self.process = subprocess.Popen([program, *arguments], stdin=stdin, stdout=stdout,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line.rstrip("\n"))

    def wait_for_line(self, prefix, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in list(self.lines):
                if line.startswith(prefix):
                    return line
            if self.process.poll() is not None and not self._reader.is_alive():
                break
            time.sleep(0.02)
        raise AssertionError(f"no line {prefix!r}; stderr:\n" + "\n".join(self.lines[-80:]))

    def finish(self, timeout=60.0):
        code = self.process.wait(timeout)
        self._reader.join(10)
        return code

    def error(self):
        return next((line[len("error: "):] for line in self.lines if line.startswith("error: ")),
                    None)

    def line(self, prefix):
        return next((line for line in self.lines if line.startswith(prefix)), None)

    def index(self, prefix):
        return next(i for i, line in enumerate(self.lines) if line.startswith(prefix))


def summary_fields(line):
    return dict(piece.split("=", 1) for piece in line.split()[1:])


class FramesStdinShare:
    """`myvornel --frames-stdin` fed by the frame producer, whose input is the sender's output."""

    def __init__(self, sender_arguments, producer_arguments=(), env=None):
        # sender stdout -> producer stdin, producer stdout -> sender stdin
        to_producer_read, to_producer_write = os.pipe()
        to_sender_read, to_sender_write = os.pipe()
        self.producer = subprocess.Popen([PRODUCER, *producer_arguments], stdin=to_producer_read,
                                         stdout=to_sender_write, stderr=subprocess.PIPE,
                                         text=True)
        self.sender = Run(["--frames-stdin", *sender_arguments], stdin=to_sender_read,
                          stdout=to_producer_write, env=env)
        for fd in (to_producer_read, to_producer_write, to_sender_read, to_sender_write):
            os.close(fd)

    def finish(self, timeout=60.0):
        code = self.sender.finish(timeout)
        try:
            _, producer_err = self.producer.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.producer.kill()
            _, producer_err = self.producer.communicate()
        self.producer_lines = producer_err.splitlines()
        return code

    def producer_summary(self):
        line = next(l for l in self.producer_lines if l.startswith("producer_summary"))
        return summary_fields(line)
