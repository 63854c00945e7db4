"""A real headless Chromium starts `myvornel` as the native-messaging host of a test extension.

The test drives the extension's service worker through the DevTools protocol on a pipe, so
nothing but the browser's own pipes and the host's standard streams is involved.
"""

import base64
import fcntl
import hashlib
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from bridge.host_driver import BIN_DIR

CHROMIUM = "/usr/lib/chromium/chromium"
EXTENSION_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "extension")
EXTENSION_ID = "lfpfcilkjdffnfibokmgmgdcamfdigep"
HOST_NAME = "myvornel.browser_test"


def extension_id(public_key_base64):
    digest = hashlib.sha256(base64.b64decode(public_key_base64)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


class DevToolsPipe:
    """The browser's end of --remote-debugging-pipe: NUL-terminated JSON both ways."""

    def __init__(self, to_browser, from_browser):
        self._out = to_browser
        self._in = from_browser
        self._buffer = b""
        self._next_id = 0
        self.events = []

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no DevTools message from the browser in time")
            ready, _, _ = select.select([self._in], [], [], left)
            if ready:
                chunk = os.read(self._in, 1 << 20)
                if not chunk:
                    raise EOFError("the browser closed its DevTools pipe")
                self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=20):
        self._next_id += 1
        command = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        os.write(self._out, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self._next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message["result"]
            self.events.append(message)

    def wait_event(self, matches, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if matches(event):
                    self.events.remove(event)
                    return event
            self.events.append(self._read_message(deadline))


def session_processes(leader):
    """Every process of the session that the browser leads (its helpers and the hosts)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == leader:      # field 6 of stat: the session id
            found.append(int(entry))
    return found


def processes_running(program):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == program:
                found.append(int(entry))
        except OSError:
            continue
    return found


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Browser:
    """Chromium with the test extension, a private profile and the host registered in it."""

    def __init__(self, root):
        self.root = root
        self.host_dir = os.path.join(root, "host")
        os.makedirs(self.host_dir)
        self.host = os.path.join(self.host_dir, "myvornel")
        shutil.copy2(os.path.join(BIN_DIR, "myvornel"), self.host)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", os.path.join(root, "ca.key"),
                        "-out", os.path.join(self.host_dir, "TolvexCA.pem"),
                        "-subj", "/CN=Test CA", "-days", "1"],
                       check=True, capture_output=True)

        self.extension = os.path.join(root, "extension")
        shutil.copytree(EXTENSION_SOURCE, self.extension)

        profile = os.path.join(root, "profile")
        os.makedirs(os.path.join(profile, "NativeMessagingHosts"))
        with open(os.path.join(profile, "NativeMessagingHosts", HOST_NAME + ".json"), "w") as f:
            json.dump({"name": HOST_NAME, "description": "myvornel under test",
                       "path": self.host, "type": "stdio",
                       "allowed_origins": [f"chrome-extension://{EXTENSION_ID}/"]}, f)

        # The host inherits this environment from the browser: its trust folder and temporary
        # files stay in here.
        self.data_home = os.path.join(root, "data")
        self.log_path = os.path.join(root, "browser.log")
        env = {k: v for k, v in os.environ.items()
               if k not in ("LOCALAPPDATA", "DISPLAY", "WAYLAND_DISPLAY",
                            "DBUS_SESSION_BUS_ADDRESS")}
        for name, folder in [("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                             ("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "data"),
                             ("TMPDIR", "tmp")]:
            env[name] = os.path.join(root, folder)
            os.makedirs(env[name], exist_ok=True)

        self._env = env
        self.process = None
        self._pipe_fds = ()
        self.devtools = None

    def start(self):
        profile = os.path.join(self.root, "profile")
        arguments = [
            CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
            "--password-store=basic",
            "--disable-features=DisableLoadExtensionCommandLineSwitch",
            f"--user-data-dir={profile}", f"--load-extension={self.extension}",
            "--remote-debugging-pipe", "about:blank",
        ]
        # The browser reads commands on descriptor 3 and writes on descriptor 4; bash puts
        # the pipe ends there just before it becomes the browser.
        commands_read, commands_write = os.pipe()
        replies_read, replies_write = os.pipe()
        high_read = fcntl.fcntl(commands_read, fcntl.F_DUPFD_CLOEXEC, 10)
        high_write = fcntl.fcntl(replies_write, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(commands_read)
        os.close(replies_write)
        trampoline = ["/bin/bash", "-c", 'exec 3<&"$1" 4>&"$2"; shift 2; exec "$@"', "bash",
                      str(high_read), str(high_write)]

        self._pipe_fds = (commands_write, replies_read)
        with open(self.log_path, "wb") as log:
            try:
                self.process = subprocess.Popen(
                    trampoline + arguments, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                    env=self._env, pass_fds=(high_read, high_write), start_new_session=True)
            finally:
                os.close(high_read)
                os.close(high_write)
        self.devtools = DevToolsPipe(commands_write, replies_read)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def extension_worker(self):
        """Attaches to the extension's service worker; returns the DevTools session id."""
        self.devtools.call("Target.setDiscoverTargets", {"discover": True})
        worker_url = f"chrome-extension://{EXTENSION_ID}/background.js"
        event = self.devtools.wait_event(
            lambda e: e.get("method") in ("Target.targetCreated", "Target.targetInfoChanged")
            and e["params"]["targetInfo"]["type"] == "service_worker"
            and e["params"]["targetInfo"]["url"] == worker_url)
        attached = self.devtools.call("Target.attachToTarget", {
            "targetId": event["params"]["targetInfo"]["targetId"], "flatten": True})
        session = attached["sessionId"]
        # The worker may still be running its script when it first shows up.
        deadline = time.monotonic() + 20
        while self.evaluate(session, "typeof converse") != "function":
            if time.monotonic() > deadline:
                raise TimeoutError("the extension's worker never finished its script")
            time.sleep(0.05)
        return session

    def evaluate(self, session, expression, timeout=20):
        result = self.devtools.call("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True,
        }, session=session, timeout=timeout)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"])
        return result["result"].get("value")

    def close(self):
        if self.process:
            leader = self.process.pid
            kill_all(session_processes(leader))
            self.process.kill()
            self.process.wait()
            # Anything that left the session, a host among it, goes too.
            kill_all(session_processes(leader) + processes_running(self.host))
        for fd in self._pipe_fds:
            os.close(fd)


@pytest.fixture
def browser():
    root = tempfile.mkdtemp(prefix="myvornel-browser-")
    started = None
    try:
        started = Browser(root)
        started.start()
        yield started
    finally:
        if started:
            started.close()
        shutil.rmtree(root, ignore_errors=True)


def reply_text(browser, session, expression):
    """The replies as the extension received them, each written back as compact JSON."""
    return browser.evaluate(session, f"({expression}).then(r => JSON.stringify(r))")


def test_extension_talks_to_the_host_through_the_browser(browser):
    with open(os.path.join(EXTENSION_SOURCE, "manifest.json")) as f:
        assert extension_id(json.load(f)["key"]) == EXTENSION_ID

    try:
        session = browser.extension_worker()
    except (TimeoutError, EOFError) as error:
        pytest.fail(f"{error}; browser log:\n{browser.log()[-4000:]}")

    # A live token placed where the host looks, through the environment the browser passes on.
    trust_dir = os.path.join(browser.data_home, "MyVornel", "trust")
    os.makedirs(trust_dir, mode=0o700)
    trust_file = os.path.join(trust_dir, "127.0.0.1_7000.json")
    fd = os.open(trust_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"token": "kept-secret", "expires_at_unix": int(time.time()) + 3600}, f)

    # One host per request.
    for destination, trusted in [("127.0.0.1:9", "false"), ("127.0.0.1:7000", "true")]:
        request = json.dumps({"type": "trust-status", "destination": destination, "id": 7})
        assert reply_text(browser, session, f"ask({request})") == \
            f'{{"id":7,"trusted":{trusted},"type":"trust-status"}}'

    # One host for a conversation. The browser parses each reply and the worker writes it
    # again, so this sees the values and the member order; the host's own bytes are checked by
    # the framing tests.
    requests = [
        {"type": "no-such-type", "id": "a"},
        {"type": "select-portion", "id": [1, {"k": None}]},
        {"type": "NATIVE-STOP", "id": 3},
        {"type": "native-stop", "id": None},
        {"type": "trust-status", "destination": "not an address"},
    ]
    replies = reply_text(browser, session, f"converse({json.dumps(requests)})")
    assert replies == (
        '[{"id":"a","reason":"unknown message type","type":"error"},'
        '{"id":[1,{"k":null}],"reason":"portion unsupported","type":"error"},'
        '{"id":3,"reason":"unknown message type","type":"error"},'
        '{"id":null,"type":"native-stopped"},'
        '{"reason":"invalid destination","type":"error"}]')

    # The hosts end once the browser lets go of them, and the token stays where it was.
    deadline = time.monotonic() + 10
    while processes_running(browser.host) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert processes_running(browser.host) == []
    assert os.listdir(trust_dir) == ["127.0.0.1_7000.json"]
    # The hosts wrote their standard error into the browser's.
    log = browser.log()
    for marker in ("Sanitizer", "runtime error:", "trust_store result=error"):
        assert marker not in log, log
    assert not [line for line in log.splitlines() if line.startswith("error: ")], log
