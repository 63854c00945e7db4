"""The signaling client over real TLS against the test receiver, driven by signaling_probe."""

import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from receiver.certs import DEFAULT_SUFFIX, make_standard_set
from receiver.receiver import Receiver

BUILD = Path(os.environ.get("MYVORNEL_BUILD_DIR", "build/release"))
PROBE = BUILD / "tools" / "signaling_probe"


def build_suffix():
    cache = BUILD / "CMakeCache.txt"
    if cache.exists():
        match = re.search(r"^RECEIVER_DNS_SUFFIX:STRING=(.*)$", cache.read_text(), re.M)
        if match:
            return match.group(1)
    return DEFAULT_SUFFIX


SUFFIX = build_suffix()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_standard_set(tmp_path_factory.mktemp("certs"), SUFFIX)


def probe(address, *args, timeout=60):
    done = subprocess.run([str(PROBE), address, *args], capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def serving(certs, name, **options):
    return Receiver(certs[name].chain, certs[name].key, **options)


def off_by_one(pin):
    return pin[:-2] + f"{(int(pin[-2:], 16) + 1) % 256:02x}"


def test_right_pin_connects_and_sends_exact_request(certs):
    with serving(certs, "pin_leaf") as receiver:
        code, out, err = probe(receiver.address, "--tls-leaf-sha256", certs["pin_leaf"].sha256,
                               "pair", "012345")
        assert code == 0, out
        assert out.startswith("ok token_length=4 max_width=1920 max_height=1080 max_fps=30")
        assert err == "tls_verified=true receiver=127.0.0.1 certificate=leaf_sha256_pin\n"
        [request] = receiver.requests
        assert request.raw == (
            f"POST /pair HTTP/1.1\r\nHost: 127.0.0.1:{receiver.port}\r\n"
            "Content-Type: application/json\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
            '{"code":"012345"}').encode()


@pytest.mark.parametrize("served, pin_of, reason", [
    ("pin_leaf", lambda c: off_by_one(c["pin_leaf"].sha256), "TLS leaf SHA-256 pin mismatch"),
    ("pin_expired", lambda c: c["pin_expired"].sha256, "certificate expired"),
    ("pin_not_yet", lambda c: c["pin_not_yet"].sha256, "certificate not valid yet"),
    ("pin_dns_only", lambda c: c["pin_dns_only"].sha256, "certificate not valid for name"),
    ("pin_wrong_first", lambda c: c["pin_wrong_first"].sha256, "bad certificate signature"),
])
def test_pin_refusals_end_the_handshake(certs, served, pin_of, reason):
    with serving(certs, served) as receiver:
        code, out, err = probe(receiver.address, "--tls-leaf-sha256", pin_of(certs), "pair",
                               "123456")
        assert code == 1
        assert out == f"error: invalid peer certificate: {reason}\n"
        assert "tls_verified" not in err
        assert receiver.requests == []
        # The refusal reached the receiver as a TLS alert.
        receiver.wait_for_tls_error()
        assert "alert" in receiver.tls_errors[0]


def test_pin_with_server_name_and_unused_ca_file(certs, tmp_path):
    with serving(certs, "pin_dns_only") as receiver:
        code, out, err = probe(receiver.address, "--tls-ca", str(tmp_path / "missing.pem"),
                               "--tls-server-name", f"receiver{SUFFIX}",
                               "--tls-leaf-sha256", certs["pin_dns_only"].sha256, "stop", "s-9")
        assert (code, out) == (0, "ok status=404\n")
        assert err == "tls_verified=true receiver=127.0.0.1 certificate=leaf_sha256_pin\n"
        code, out, _ = probe(receiver.address, "--tls-server-name", "bad name",
                             "--tls-leaf-sha256", certs["pin_dns_only"].sha256, "stop", "s-9")
        assert (code, out) == (1, "error: invalid dns name\n")


@pytest.mark.parametrize("served", ["ca_leaf", "ca_second_name", "ca_one_more",
                                    "ca_leaf_via_intermediate"])
def test_ca_mode_accepts(certs, served):
    with serving(certs, served) as receiver:
        code, out, err = probe(receiver.address, "--tls-ca", str(certs["ca"].cert), "pair",
                               "123456")
        assert code == 0, out
        assert err == "tls_verified=true receiver=127.0.0.1 certificate=ca\n"


@pytest.mark.parametrize("served, reason", [
    ("other_ca_leaf", "unable to get local issuer certificate"),
    ("ca_equal_suffix", f"TLS certificate DNS name must end with {SUFFIX}"),
    ("ca_ip_only", f"TLS certificate DNS name must end with {SUFFIX}"),
    ("ca_no_san", "TLS certificate has no DNS subject alternative name"),
    ("ca_expired", "certificate expired"),
    ("ca_not_yet", "certificate not valid yet"),
    ("ca_via_expired_intermediate", "certificate expired"),
    ("ca_client_purpose", "unsuitable certificate purpose"),
    ("ca_wildcard_first", "bad certificate encoding"),
    ("ca_leaf_is_ca", "TLS certificate is a CA certificate"),
])
def test_ca_mode_refusals(certs, served, reason):
    with serving(certs, served) as receiver:
        code, out, err = probe(receiver.address, "--tls-ca", str(certs["ca"].cert), "pair",
                               "123456")
        assert (code, out) == (1, f"error: invalid peer certificate: {reason}\n")
        assert "tls_verified" not in err


def test_ca_file_problems(certs, tmp_path):
    broken = tmp_path / "broken.pem"
    broken.write_text("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n")
    fifo = tmp_path / "ca.fifo"
    os.mkfifo(fifo)
    oversized = tmp_path / "oversized.pem"
    with open(oversized, "wb") as out:
        out.truncate(1024 * 1024 + 1)
    # Exactly at the bound: the certificate after other text is still read.
    at_bound = tmp_path / "at_bound.pem"
    anchor = certs["ca"].cert.read_bytes()
    filler = 1024 * 1024 - len(anchor)
    at_bound.write_bytes(b"#" * (filler % 64) + (b"#" * 63 + b"\n") * (filler // 64) + anchor)
    assert at_bound.stat().st_size == 1024 * 1024
    with serving(certs, "ca_leaf") as receiver:
        for path, expected in [
            (tmp_path / "missing.pem", "error: No such file or directory\n"),
            # Neither may block or be read without end.
            (fifo, "error: TLS CA file is not a regular file\n"),
            ("/dev/zero", "error: TLS CA file is not a regular file\n"),
            (tmp_path, "error: TLS CA file is not a regular file\n"),
            (oversized, "error: TLS CA file larger than 1048576 bytes\n"),
        ]:
            code, out, _ = probe(receiver.address, "--tls-ca", str(path), "pair", "123456",
                                 timeout=20)
            assert (code, out) == (1, expected), path
        code, out, _ = probe(receiver.address, "--tls-ca", str(broken), "pair", "123456")
        assert code == 1 and out.startswith("error: ") and "PEM" in out.upper()
        code, out, err = probe(receiver.address, "--tls-ca", str(at_bound), "pair", "123456")
        assert code == 0, out
        assert err == "tls_verified=true receiver=127.0.0.1 certificate=ca\n"


def test_signaling_flow_over_tls(certs):
    pin = certs["pin_leaf"].sha256
    with serving(certs, "pin_leaf", pairing_code="111111") as receiver:
        code, out, _ = probe(receiver.address, "--tls-leaf-sha256", pin, "pair", "222222")
        assert (code, out) == (1, "error: pairing refused status=403\n"
                                  "http_context=pairing refused http_status=403\n")
        receiver.pairing_tokens.add("pt-known")
        receiver.trust_tokens.add("tt-known")
        code, out, _ = probe(receiver.address, "--tls-leaf-sha256", pin, "issue-trust",
                             "pt-known")
        assert (code, out) == (0, "ok trust_token_length=4 expires_in_seconds=3600\n")
        code, out, _ = probe(receiver.address, "--tls-leaf-sha256", pin, "pair-with-trust",
                             "tt-unknown")
        assert (code, out) == (1, "error: trust refused status=404\n"
                                  "http_context=trust refused http_status=404\n")
        code, out, _ = probe(receiver.address, "--tls-leaf-sha256", pin, "offer", "v=0\r\n",
                             "pt-known")
        assert code == 0 and out.startswith("ok sdp_length=5 session_id=s-")
        session = out.split("session_id=")[1].strip()
        code, out, err = probe(receiver.address, "--tls-leaf-sha256", pin, "notify-stop", session)
        assert err.endswith("session_stop sent=true status=200\n")
        assert receiver.requests[-2].json() == {"type": "offer", "sdp": "v=0\r\n",
                                                "pairing_token": "pt-known"}


def test_tls_reply_reset_after_full_reply_and_without_close_notify(certs):
    pin = certs["pin_leaf"].sha256
    with serving(certs, "pin_leaf", close_notify=False) as receiver:
        code, out, _ = probe(receiver.address, "--tls-leaf-sha256", pin, "stop", "x")
        assert (code, out) == (0, "ok status=404\n")
        receiver.set_reply("/stop", status=202, reset=True)
        code, out, _ = probe(receiver.address, "--tls-leaf-sha256", pin, "stop", "x")
        assert (code, out) == (0, "ok status=202\n")


def test_tls_versions_and_suites(certs):
    pin = certs["pin_leaf"].sha256
    with serving(certs, "pin_leaf") as receiver:
        assert probe(receiver.address, "--tls-leaf-sha256", pin, "stop", "x")[0] == 0
        assert receiver.requests[0].tls == ("TLSv1.3", "TLS_AES_256_GCM_SHA384")

    def tls12(context):
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    with serving(certs, "pin_leaf", tls_setup=tls12) as receiver:
        assert probe(receiver.address, "--tls-leaf-sha256", pin, "stop", "x")[0] == 0
        assert receiver.requests[0].tls == ("TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384")

    def outside_our_list(context):
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("ECDHE-ECDSA-AES128-SHA256")
    with serving(certs, "pin_leaf", tls_setup=outside_our_list) as receiver:
        code, out, _ = probe(receiver.address, "--tls-leaf-sha256", pin, "stop", "x")
        assert code == 1 and "handshake failure" in out
        assert receiver.requests == []


def u16_list(data):
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]


def client_hello(*probe_arguments):
    """The cipher suites and the extensions (by type) of the ClientHello that the probe sends.
    The peer reads the hello and closes, so the call itself fails."""
    listener = socket.create_server(("127.0.0.1", 0))
    got = {}

    def capture():
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(10)
            data = b""
            # One handshake message, possibly over several records.
            while len(data) < 4 or len(data) < 4 + int.from_bytes(data[1:4], "big"):
                head = conn.recv(5, socket.MSG_WAITALL)
                assert head[0] == 22, head  # handshake record
                data += conn.recv(int.from_bytes(head[3:5], "big"), socket.MSG_WAITALL)
            got["hello"] = data[4:4 + int.from_bytes(data[1:4], "big")]

    thread = threading.Thread(target=capture, daemon=True)
    thread.start()
    probe(f"127.0.0.1:{listener.getsockname()[1]}", *probe_arguments, "stop", "x")
    thread.join(10)
    listener.close()
    hello = got["hello"]
    at = 2 + 32  # version, random
    at += 1 + hello[at]  # session id
    [suites_length] = u16_list(hello[at:at + 2])
    suites = u16_list(hello[at + 2:at + 2 + suites_length])
    at += 2 + suites_length
    at += 1 + hello[at]  # compression methods
    [extensions_length] = u16_list(hello[at:at + 2])
    at, end = at + 2, at + 2 + extensions_length
    extensions = {}
    while at < end:
        kind, length = u16_list(hello[at:at + 4])
        extensions[kind] = hello[at + 4:at + 4 + length]
        at += 4 + length
    return suites, extensions


def test_client_hello_offers_and_server_name(certs):
    pin = ["--tls-leaf-sha256", certs["pin_leaf"].sha256]
    suites, extensions = client_hello(*pin)
    assert suites == [0x1302, 0x1301, 0x1303,  # TLS 1.3: AES-256-GCM, AES-128-GCM, ChaCha20
                      0xC02C, 0xC02B, 0xCCA9,  # ECDHE-ECDSA: the same three
                      0xC030, 0xC02F, 0xCCA8,  # ECDHE-RSA: the same three
                      0x00FF]  # the library's renegotiation signal
    assert list(extensions[43][1:]) == [3, 4, 3, 3]  # TLS 1.3, then 1.2
    groups = extensions[10]
    assert u16_list(groups[2:]) == [0x001D, 0x0017, 0x0018]  # X25519, P-256, P-384
    schemes = extensions[13]
    assert u16_list(schemes[2:]) == [
        0x0503, 0x0403, 0x0807,  # ECDSA P-384/SHA-384, ECDSA P-256/SHA-256, Ed25519
        0x0806, 0x0805, 0x0804,  # RSA-PSS SHA-512, SHA-384, SHA-256
        0x0601, 0x0501, 0x0401]  # RSA PKCS#1 SHA-512, SHA-384, SHA-256
    # Without a server name the connection's name is the address: no server name is sent.
    assert 0 not in extensions
    dns = f"receiver{SUFFIX}"
    for arguments, sent in [
            (pin + ["--tls-server-name", dns], dns),
            (pin + ["--tls-server-name", "127.0.0.1"], None),
            (["--tls-ca", str(certs["ca"].cert)], None),
            (["--tls-ca", str(certs["ca"].cert), "--tls-server-name", dns], dns)]:
        _, extensions = client_hello(*arguments)
        if sent is None:
            assert 0 not in extensions, arguments
        else:  # one entry: type 0 (host name), its length, the name
            name = sent.encode()
            assert extensions[0] == (len(name) + 3).to_bytes(2, "big") + b"\0" + \
                len(name).to_bytes(2, "big") + name, arguments


def test_ipv6_loopback(certs):
    with Receiver(host="::1") as receiver:
        code, out, err = probe(receiver.address, "stop", "x")
        assert (code, out, err) == (0, "ok status=404\n", "")
        assert receiver.requests[0].raw.startswith(
            f"POST /stop HTTP/1.1\r\nHost: [::1]:{receiver.port}\r\n".encode())
    with serving(certs, "pin_leaf", host="::1") as receiver:
        code, _, err = probe(receiver.address, "--tls-leaf-sha256", certs["pin_leaf"].sha256,
                             "stop", "x")
        assert code == 0
        assert err == "tls_verified=true receiver=::1 certificate=leaf_sha256_pin\n"


SCOPED_SCRIPT = r"""
import json, subprocess, sys
from receiver.receiver import Receiver
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "-6", "addr", "add", "fe80::1/64", "dev", "lo", "nodad"], check=True)
probe, chain, key, pin = sys.argv[1:]
with Receiver(chain, key, host="fe80::1%1") as receiver:
    done = subprocess.run([probe, receiver.address, "--tls-leaf-sha256", pin, "stop", "x"],
                          capture_output=True, text=True)
    print(json.dumps({"port": receiver.port, "out": done.stdout, "err": done.stderr,
                      "heads": [r.head.decode() for r in receiver.requests]}))
"""


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                    reason="needs root for a network namespace")
def test_link_local_receiver_keeps_its_scope_id_in_the_host_line(tmp_path):
    from receiver.certs import CertFactory
    leaf = CertFactory(tmp_path).leaf("link_local", None, ["IP:fe80::1"])
    done = subprocess.run(["unshare", "-n", sys.executable, "-c", SCOPED_SCRIPT, str(PROBE),
                           str(leaf.chain), str(leaf.key), leaf.sha256],
                          capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=str(Path(__file__).parent.parent)))
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["out"] == "ok status=404\n"
    # The receiver's address alone names it in the verified line; the Host line keeps the scope.
    assert seen["err"] == "tls_verified=true receiver=fe80::1 certificate=leaf_sha256_pin\n"
    [head] = seen["heads"]
    assert head.startswith(f"POST /stop HTTP/1.1\r\nHost: [fe80::1%1]:{seen['port']}\r\n")


LAN_SCRIPT = r"""
import select, socket, subprocess, sys
def ip(*args):
    subprocess.run(["ip", *args], check=True)
ip("link", "set", "lo", "up")
ip("addr", "add", "10.77.0.1/32", "dev", "lo")
listener = socket.socket()
listener.bind(("10.77.0.1", 0))
listener.listen(4)
port = listener.getsockname()[1]
for address in (f"10.77.0.1:{port}", "10.77.0.2:9"):
    done = subprocess.run([sys.argv[1], address, "stop", "x"], capture_output=True, text=True)
    print(done.stdout.strip())
# A connection the probe made waits in the backlog, closed or not; count them there rather than
# race a thread that accepts.
select.select([listener], [], [], 10)
listener.setblocking(False)
accepted = 0
while True:
    try:
        listener.accept()[0].close()
    except BlockingIOError:
        break
    accepted += 1
print("accepted=%d" % accepted)
"""


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                    reason="needs root for a network namespace")
def test_lan_address_needs_a_certificate_check():
    done = subprocess.run(["unshare", "-n", sys.executable, "-c", LAN_SCRIPT, str(PROBE)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lan, unreachable, accepted = done.stdout.splitlines()
    assert lan == "error: LAN signaling requires --tls-leaf-sha256 HEX"
    assert accepted == "accepted=1"  # refused after the TCP connection succeeded
    assert unreachable.startswith("error: ") and "LAN" not in unreachable


def test_receiver_as_a_program(certs, tmp_path):
    record = tmp_path / "requests.jsonl"
    program = Path(__file__).parent.parent / "receiver" / "receiver.py"
    child = subprocess.Popen(
        [sys.executable, str(program), "--tls-chain", str(certs["pin_leaf"].chain),
         "--tls-key", str(certs["pin_leaf"].key), "--pairing-code", "424242", "--max-fps", "60",
         "--profile", "42e01f", "--profile", "640c1f", "--status", "/stop=410",
         "--record", str(record)],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        port = int(child.stdout.readline().strip().split("port=")[1])
        pin = certs["pin_leaf"].sha256
        code, out, _ = probe(f"127.0.0.1:{port}", "--tls-leaf-sha256", pin, "pair", "424242")
        assert (code, out) == (0, "ok token_length=4 max_width=1920 max_height=1080 max_fps=60 "
                                  "profiles=42e01f,640c1f\n")
        code, out, _ = probe(f"127.0.0.1:{port}", "--tls-leaf-sha256", pin, "stop", "s")
        assert (code, out) == (0, "ok status=410\n")
    finally:
        child.terminate()
        assert child.wait(10) == 0
    lines = [json.loads(line) for line in record.read_text().splitlines()]
    assert [line["path"] for line in lines] == ["/pair", "/stop"]
    assert lines[0]["raw"].endswith('{"code":"424242"}')
