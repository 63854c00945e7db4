"""Speaks the browser's native-messaging framing to a copy of `myvornel` in its own folder."""

import json
import os
import shutil
import struct
import subprocess
import tempfile

BIN_DIR = os.environ.get("MYVORNEL_BIN_DIR", "")
BUILD_DIR = os.environ.get("MYVORNEL_BUILD_DIR", "")
ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"


def frame(message):
    """A length-prefixed message from a JSON value, a text or raw bytes."""
    if isinstance(message, bytes):
        body = message
    elif isinstance(message, str):
        body = message.encode()
    else:
        body = json.dumps(message).encode()
    return struct.pack("<I", len(body)) + body


def split_messages(data):
    """The raw bodies of a stream of framed messages; the stream must end on a boundary."""
    bodies = []
    while data:
        assert len(data) >= 4, "reply stream ends inside a length"
        (length,) = struct.unpack("<I", data[:4])
        assert len(data) >= 4 + length, "reply stream ends inside a body"
        bodies.append(data[4:4 + length])
        data = data[4 + length:]
    return bodies


def compact_sorted(value):
    """The exact text the host must write for a value: compact, keys sorted by their bytes."""
    if isinstance(value, dict):
        items = sorted(value.items(), key=lambda item: item[0].encode())
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + compact_sorted(v)
                              for k, v in items) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact_sorted(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


class HostFolder:
    """A temporary install: the program, optionally the CA file and a helper, and private
    trust and temporary folders."""

    def __init__(self, ca_place="beside", helper=None, ca_source=None):
        self.root = tempfile.mkdtemp(prefix="myvornel-host-")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.program = os.path.join(self.bin, "myvornel")
        shutil.copy2(os.path.join(BIN_DIR, "myvornel"), self.program)
        if ca_place == "beside":
            self.ca = os.path.join(self.bin, "TolvexCA.pem")
        elif ca_place == "resources":
            os.makedirs(os.path.join(self.root, "Resources"))
            self.ca = os.path.join(self.bin, "..", "Resources", "TolvexCA.pem")
        else:
            self.ca = None
        if self.ca:
            if ca_source:
                shutil.copy2(ca_source, self.ca)
            else:
                with open(self.ca, "w") as f:
                    f.write("")
        if helper:
            self.install_helper(helper)
        self.app_data = os.path.join(self.root, "appdata")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)
        self.trust_dir = os.path.join(self.app_data, "MyVornel", "trust")

    def install_helper(self, source):
        shutil.copy2(source, os.path.join(self.bin, "myvornel-wgc-encoder"))

    def env(self, **extra):
        env = dict(os.environ)
        env.update(LOCALAPPDATA=self.app_data, TMPDIR=self.tmp)
        env.update(extra)
        return env

    def run(self, data, args=(ORIGIN,), prefix=(), timeout=60, env=None):
        """Runs the host on `data` as its whole input; returns (exit code, bodies, stderr)."""
        done = subprocess.run([*prefix, self.program, *args], input=data, capture_output=True,
                              timeout=timeout, env=env or self.env())
        return done.returncode, split_messages(done.stdout), done.stderr.decode(errors="replace")

    def ask(self, *messages, **kwargs):
        """Sends the messages, then ends the input; returns the parsed replies (exit 0 only)."""
        code, bodies, stderr = self.run(b"".join(frame(m) for m in messages), **kwargs)
        assert code == 0, stderr
        for body in bodies:
            assert body.decode() == compact_sorted(json.loads(body)), body
        return [json.loads(body) for body in bodies]

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def tool(name):
    return os.path.join(BUILD_DIR, "tools", name)


class Session:
    """A running host for request-by-request exchanges."""

    def __init__(self, folder, args=(ORIGIN,), env=None):
        self.process = subprocess.Popen([folder.program, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=env or folder.env())
        self._buffer = b""

    def send(self, message):
        self.process.stdin.write(frame(message))
        self.process.stdin.flush()

    def receive(self, timeout=30):
        """The next message from the host, parsed; its text must be compact and sorted."""
        import select
        import time
        end = time.monotonic() + timeout
        while True:
            if len(self._buffer) >= 4:
                (length,) = struct.unpack("<I", self._buffer[:4])
                if len(self._buffer) >= 4 + length:
                    body = self._buffer[4:4 + length]
                    self._buffer = self._buffer[4 + length:]
                    value = json.loads(body)
                    assert body.decode() == compact_sorted(value), body
                    return value
            left = end - time.monotonic()
            assert left > 0, "no message from the host in time"
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                assert chunk, "host closed its output"
                self._buffer += chunk

    def close(self, timeout=30):
        """Ends the input; returns (exit code, the rest of the output, stderr)."""
        self.process.stdin.close()
        self.process.stdin = None
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, self._buffer + out, err.decode(errors="replace")
