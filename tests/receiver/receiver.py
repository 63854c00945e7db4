"""A test receiver for the signaling API: "/pair", "/trust/issue", "/trust/pair", "/offer" and
"/stop" over TLS (or plain HTTP) on 127.0.0.1 with a free port.

In-process:
    with Receiver(tls_chain=..., tls_key=..., pairing_code="123456") as receiver:
        receiver.port; receiver.requests; receiver.set_reply("/pair", status=403)
As a program (prints "receiver_ready port=N" on standard output, serves until SIGTERM or
SIGINT, or until standard input ends with --stop-on-stdin-close):
    receiver.py [--tls-chain PEM --tls-key KEY] [--pairing-code C] [--record FILE] ...
"""

import argparse
import itertools
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
from dataclasses import dataclass, field

PATHS = ("/pair", "/trust/issue", "/trust/pair", "/offer", "/stop")
REASONS = {200: "OK", 201: "Created", 204: "No Content", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 500: "Internal Server Error"}


@dataclass
class Request:
    path: str
    raw: bytes  # the request exactly as received, head and body
    head: bytes
    body: bytes
    tls: tuple | None = None  # (version, cipher name) of a TLS connection

    def json(self):
        return json.loads(self.body)


@dataclass
class Reply:
    """An override for one path. `body` is a JSON value or bytes; `raw` replaces the whole reply
    bytes; `reset` ends the connection with a TCP reset after the reply; `delay` waits first."""
    status: int | None = None
    body: object = None
    raw: bytes | None = None
    reset: bool = False
    delay: float = 0.0


@dataclass
class Limits:
    max_width: int | None = 1920
    max_height: int | None = 1080
    max_fps: int | None = 30
    h264_profiles: list | None = field(default_factory=lambda: ["42e01f"])


class Receiver:
    def __init__(self, tls_chain=None, tls_key=None, pairing_code=None, limits=None,
                 trust_ttl=3600, offer_handler=None, close_notify=True, host="127.0.0.1",
                 tls_setup=None, stop_handler=None):
        self.host = host
        self.pairing_code = pairing_code
        self.limits = limits or Limits()
        self.trust_ttl = trust_ttl
        # offer_handler(offer_sdp, session_id) -> the answer SDP text, or (status, body) to
        # answer with that instead; stop_handler(session_id) runs on a known "/stop". Both run
        # on the connection's thread. The WebRTC answerer plugs in here.
        self.offer_handler = offer_handler or (lambda sdp, session: "v=0\r\n")
        self.stop_handler = stop_handler
        self.close_notify = close_notify
        self.requests = []
        self.tls_errors = []
        self.replies = {}
        self.pairing_tokens = set()
        self.trust_tokens = set()
        self.sessions = set()
        self._counter = itertools.count(1)
        self._lock = threading.Lock()
        self._tls = None
        if tls_chain:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(str(tls_chain), str(tls_key))
            if tls_setup:  # e.g. to limit versions or cipher suites for one test
                tls_setup(self._tls)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if "%" in host:  # a link-local address with a numeric scope id: "fe80::1%1"
            address, _, scope = host.partition("%")
            self._listener.bind((address, 0, 0, int(scope)))
        else:
            self._listener.bind((host, 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._thread = None
        self._stopping = threading.Event()

    @property
    def address(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def set_reply(self, path, **override):
        self.replies[path] = Reply(**override)

    def start(self):
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        if self._thread:
            self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_for_requests(self, count, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                if len(self.requests) >= count:
                    return list(self.requests)
            time.sleep(0.01)
        raise TimeoutError(f"{len(self.requests)} of {count} requests arrived")

    def wait_for_tls_error(self, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                if self.tls_errors:
                    return list(self.tls_errors)
            time.sleep(0.01)
        raise TimeoutError("no TLS error was recorded")

    # -- serving --

    def _serve(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._connection, args=(conn,), daemon=True).start()

    def _connection(self, conn):
        conn.settimeout(10)
        try:
            if self._tls:
                try:
                    conn = self._tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as error:
                    with self._lock:
                        self.tls_errors.append(str(error))
                    return
            request = self._read_request(conn)
            if request is None:
                return
            if isinstance(conn, ssl.SSLSocket):
                request.tls = (conn.version(), conn.cipher()[0])
            with self._lock:
                self.requests.append(request)
            override = self.replies.get(request.path, Reply())
            if override.delay:
                time.sleep(override.delay)
            if override.raw is not None:
                data = override.raw
            else:
                status, body = self._answer(request)
                if override.status is not None:
                    status = override.status
                if override.body is not None:
                    body = override.body
                if not isinstance(body, bytes):
                    body = json.dumps(body).encode()
                head = (f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}\r\n"
                        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                        "Connection: close\r\n\r\n").encode()
                data = head + body
            conn.sendall(data)
            if override.reset:
                self._reset(conn)
                return
            if self._tls and self.close_notify:
                try:
                    conn = conn.unwrap()
                except (ssl.SSLError, OSError):
                    pass
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    @staticmethod
    def _reset(conn):
        # Give the client time to read the reply: a reset can discard what it has not read.
        time.sleep(0.2)
        raw = conn
        if isinstance(conn, ssl.SSLSocket):
            raw = socket.socket(fileno=conn.detach())
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()

    @staticmethod
    def _read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        parts = head.split(b" ")
        path = parts[1].decode("latin-1") if len(parts) > 1 else ""
        return Request(path, head + b"\r\n\r\n" + rest, head + b"\r\n\r\n", rest)

    def _grant(self):
        token = f"pt-{next(self._counter)}"
        with self._lock:
            self.pairing_tokens.add(token)
        grant = {"token": token}
        for name in ("max_width", "max_height", "max_fps", "h264_profiles"):
            value = getattr(self.limits, name)
            if value is not None:
                grant[name] = value
        return grant

    def _answer(self, request):
        try:
            body = request.json()
        except ValueError:
            return 400, {"error": "invalid json"}
        if not isinstance(body, dict):
            return 400, {"error": "invalid json"}
        path = request.path
        if path == "/pair":
            if self.pairing_code is not None and body.get("code") != self.pairing_code:
                return 403, {"error": "pairing refused"}
            return 200, self._grant()
        if path == "/trust/issue":
            if body.get("pairing_token") not in self.pairing_tokens:
                return 403, {"error": "unknown pairing token"}
            token = f"tt-{next(self._counter)}"
            with self._lock:
                self.trust_tokens.add(token)
            return 200, {"trust_token": token, "expires_in_seconds": self.trust_ttl}
        if path == "/trust/pair":
            if body.get("trust_token") not in self.trust_tokens:
                return 404, {"error": "unknown trust token"}
            return 200, self._grant()
        if path == "/offer":
            if body.get("pairing_token") not in self.pairing_tokens:
                return 403, {"error": "unknown pairing token"}
            session = f"s-{next(self._counter)}"
            answer = self.offer_handler(body.get("sdp", ""), session)
            if isinstance(answer, tuple):
                return answer
            with self._lock:
                self.sessions.add(session)
            return 200, {"sdp": answer, "session_id": session}
        if path == "/stop":
            session = body.get("session_id")
            if session not in self.sessions:
                return 404, {"error": "unknown session"}
            with self._lock:
                self.sessions.discard(session)
            if self.stop_handler:
                self.stop_handler(session)
            return 200, {}
        return 404, {"error": "not found"}


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-chain")
    parser.add_argument("--tls-key")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--pairing-code")
    parser.add_argument("--max-width", type=int, default=1920)
    parser.add_argument("--max-height", type=int, default=1080)
    parser.add_argument("--max-fps", type=int, default=30)
    parser.add_argument("--profile", action="append", dest="profiles")
    parser.add_argument("--trust-ttl", type=int, default=3600)
    parser.add_argument("--status", action="append", default=[],
                        help="PATH=STATUS: answer PATH with this status")
    parser.add_argument("--record", help="append each request as a JSON line to this file")
    parser.add_argument("--stop-on-stdin-close", action="store_true")
    parser.add_argument("--webrtc", action="store_true",
                        help="answer offers with aiortc and report what arrives (JSON lines)")
    parser.add_argument("--media-mode", default="normal",
                        choices=("normal", "no_h264", "never_connect"))
    parser.add_argument("--no-decode", action="store_true")
    options = parser.parse_args(argv)

    limits = Limits(options.max_width, options.max_height, options.max_fps,
                    options.profiles if options.profiles else ["42e01f"])
    out_lock = threading.Lock()

    def emit(message):
        with out_lock:
            sys.stdout.write(json.dumps(message) + "\n")
            sys.stdout.flush()

    media = None
    handlers = {}
    if options.webrtc:
        # Imported here: aiortc is slow to load and the signaling-only uses need none of it.
        sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        from receiver.webrtc_answer import MediaReceiver
        media = MediaReceiver(emit, mode=options.media_mode, decode=not options.no_decode)
        handlers = {"offer_handler": media.answer, "stop_handler": media.stop}
    receiver = Receiver(options.tls_chain, options.tls_key, options.pairing_code, limits,
                        options.trust_ttl, host=options.host, **handlers)
    for item in options.status:
        path, _, status = item.partition("=")
        receiver.set_reply(path, status=int(status))
    if options.record:
        requests = receiver.requests

        class Recorder(list):
            def append(self, request):
                super().append(request)
                with open(options.record, "a") as out:
                    out.write(json.dumps({"path": request.path,
                                          "raw": request.raw.decode("utf-8", "replace")}) + "\n")
        receiver.requests = Recorder(requests)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    receiver.start()
    print(f"receiver_ready port={receiver.port}", flush=True)

    def commands():
        # "pli" asks the sender for a keyframe, "report" prints what arrived so far.
        for line in sys.stdin or ():
            command = line.strip()
            if command == "pli" and media is not None:
                emit({"event": "pli", "sent": media.pli()})
            elif command == "report" and media is not None:
                emit({"event": "report", "sessions": media.reports()})
            elif command == "quit":
                break
        if options.stop_on_stdin_close:
            done.set()

    threading.Thread(target=commands, daemon=True).start()
    done.wait()
    receiver.stop()
    if media is not None:
        current = media.current()
        if current is not None and current.stopped:
            media.settled(timeout=10)  # what is still being decoded counts too
        emit({"event": "report", "sessions": media.reports(), "final": True})
        media.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
