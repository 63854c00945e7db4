"""Pairing by code and by stored trust, and the encode parameters, against test receivers over
TLS with a pinned certificate made at test time."""

import json
import os
import socket
import stat
import subprocess
import time

import pytest

from receiver.certs import CertFactory
from receiver.receiver import Limits, Receiver

PROBE = os.path.join(os.environ["MYVORNEL_BUILD_DIR"], "tools", "pairing_probe")
CODE = "123456"
OUR_KEYS = ("pairing ", "trust_", "h264_profile ", "receiver_caps ")
ACCEPTED = "pairing result=accepted code=redacted token=redacted"
REFUSED = "pairing result=refused status=403 code=redacted token=redacted"
TRUST_REFUSED = "pairing result=trust_refused token=redacted"
PROFILE = "h264_profile selected=baseline profile_level_id=42e01f offered=42e01f"


@pytest.fixture(scope="module")
def leaf(tmp_path_factory):
    factory = CertFactory(tmp_path_factory.mktemp("certs"))
    return factory.leaf("receiver", None, ["IP:127.0.0.1"])


@pytest.fixture
def receivers(leaf):
    started = []

    def start(**options):
        options.setdefault("pairing_code", CODE)
        receiver = Receiver(tls_chain=leaf.chain, tls_key=leaf.key, **options).start()
        started.append(receiver)
        return receiver

    yield start
    for receiver in started:
        receiver.stop()


@pytest.fixture
def store(tmp_path):
    return tmp_path / "data" / "trust"


class Outcome:
    def __init__(self, done):
        self.code = done.returncode
        self.stdout = done.stdout
        self.stderr = done.stderr
        self.lines = [line for line in done.stderr.splitlines() if line.startswith(OUR_KEYS)]
        self.error = next((line[len("error: "):] for line in done.stderr.splitlines()
                           if line.startswith("error: ")), None)

    def paired(self):
        assert self.code == 0, self.stderr
        fields = self.stdout.split()
        assert fields[0] == "paired"
        return dict(field.split("=", 1) for field in fields[1:])


def run(leaf, destinations, *extra, code=CODE, trust_store=None):
    args = [PROBE, "--tls-leaf-sha256", leaf.sha256]
    for destination in destinations:
        args += ["--destination", destination if isinstance(destination, str)
                 else destination.address]
    if code:
        args += ["--pairing-code", code]
    if trust_store:
        args += ["--trust-store", str(trust_store)]
    done = subprocess.run(args + list(extra), capture_output=True, text=True, timeout=90,
                          stdin=subprocess.DEVNULL)
    outcome = Outcome(done)
    # Neither the code nor any token ever reaches a diagnostic line.
    assert CODE not in done.stderr
    for secret in ("pt-", "tt-"):
        assert secret not in done.stderr
    return outcome


def trust_file(store, receiver):
    return store / f"127.0.0.1_{receiver.port}.json"


def write_trust(store, receiver, token, expires):
    store.mkdir(parents=True, exist_ok=True)
    trust_file(store, receiver).write_text(
        json.dumps({"token": token, "expires_at_unix": expires}))


def paths(receiver):
    return [request.path for request in receiver.requests]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


def test_refusals_move_on_and_the_accepting_destination_keeps_a_token(leaf, receivers, store):
    first, second, third = receivers(), receivers(), receivers()
    first.set_reply("/pair", status=403)
    second.set_reply("/pair", status=403)
    before = int(time.time())
    outcome = run(leaf, [first, second, third], trust_store=store)

    assert outcome.paired()["destination"] == third.address
    assert outcome.lines == [REFUSED, REFUSED, ACCEPTED, PROFILE,
                             "receiver_caps max=1920x1080@30 encode=1920x1080@30"]
    assert paths(third) == ["/pair", "/trust/issue"]
    assert third.requests[1].json() == {"pairing_token": "pt-1"}

    content = trust_file(store, third).read_text()
    stored = json.loads(content)
    assert content == f'{{"token":"{stored["token"]}","expires_at_unix":' \
                      f'{stored["expires_at_unix"]}}}\n'
    assert stored["token"] in third.trust_tokens
    assert before + 3600 <= stored["expires_at_unix"] <= int(time.time()) + 3600
    assert stat.S_IMODE(os.stat(trust_file(store, third)).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(store).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(store.parent).st_mode) == 0o700
    assert os.listdir(store) == [trust_file(store, third).name]


@pytest.mark.parametrize("failure", ["status 401", "unreachable"])
def test_any_other_pairing_failure_stops_at_once(leaf, receivers, failure):
    second = receivers()
    if failure == "status 401":
        first = receivers()
        first.set_reply("/pair", status=401)
        outcome = run(leaf, [first, second])
        assert outcome.error == "pairing refused status=401"
    else:
        outcome = run(leaf, [closed_port(), second])
        assert outcome.error
    assert outcome.code == 1
    assert outcome.lines == []
    assert second.requests == []


def test_every_destination_refusing_fails(leaf, receivers):
    first, second = receivers(), receivers()
    first.set_reply("/pair", status=403)
    second.set_reply("/pair", status=403)
    outcome = run(leaf, [first, second])
    assert outcome.code == 1
    assert outcome.error == "pairing refused by all discovered destinations"
    assert outcome.lines == [REFUSED, REFUSED]


def test_without_a_trust_store_no_token_is_asked_for(leaf, receivers):
    receiver = receivers()
    outcome = run(leaf, [receiver])
    outcome.paired()
    assert paths(receiver) == ["/pair"]
    assert not any(line.startswith("trust_") for line in outcome.lines)


@pytest.mark.parametrize("failure", ["issue answers 500", "store cannot be written"])
def test_a_failure_to_keep_the_token_is_not_fatal(leaf, receivers, store, failure):
    receiver = receivers()
    if failure == "issue answers 500":
        receiver.set_reply("/trust/issue", status=500)
    else:
        store.parent.mkdir(parents=True)
        store.write_text("a file where the folder should be")
    outcome = run(leaf, [receiver], trust_store=store)
    outcome.paired()
    assert outcome.lines[:2] == ["trust_issue result=failed", ACCEPTED]
    if failure == "issue answers 500":
        assert not store.exists()


def test_the_largest_lifetime_is_stored_as_the_largest_expiry(leaf, receivers, store):
    receiver = receivers(trust_ttl=2**64 - 1)
    run(leaf, [receiver], trust_store=store).paired()
    assert json.loads(trust_file(store, receiver).read_text())["expires_at_unix"] == 2**64 - 1


def test_a_stored_token_pairs_without_a_code(leaf, receivers, store):
    receiver = receivers()
    run(leaf, [receiver], trust_store=store).paired()
    token = json.loads(trust_file(store, receiver).read_text())["token"]

    outcome = run(leaf, [receiver], code=None, trust_store=store)
    assert outcome.paired()["destination"] == receiver.address
    assert outcome.lines == [ACCEPTED, PROFILE,
                             "receiver_caps max=1920x1080@30 encode=1920x1080@30"]
    assert paths(receiver)[-1] == "/trust/pair"
    assert receiver.requests[-1].json() == {"trust_token": token}
    assert trust_file(store, receiver).exists()


def test_only_the_first_destination_is_tried_with_trust(leaf, receivers, store):
    first, second = receivers(), receivers()
    write_trust(store, second, "tt-x", 2**63)
    outcome = run(leaf, [first, second], code=None, trust_store=store)
    assert outcome.error == "trust refused"
    assert outcome.lines == [TRUST_REFUSED]
    assert first.requests == [] and second.requests == []
    assert trust_file(store, second).exists()


@pytest.mark.parametrize("status", [403, 404])
def test_a_refused_token_is_forgotten(leaf, receivers, store, status):
    receiver = receivers()
    write_trust(store, receiver, "tt-old", 2**63)
    receiver.set_reply("/trust/pair", status=status)
    outcome = run(leaf, [receiver], code=None, trust_store=store)
    assert outcome.code == 1
    assert outcome.error == "trust refused"
    assert outcome.lines == [TRUST_REFUSED]
    assert paths(receiver) == ["/trust/pair"]
    assert not trust_file(store, receiver).exists()


@pytest.mark.parametrize("failure", ["status 500", "status 401", "unreachable"])
def test_a_temporary_failure_keeps_the_token(leaf, receivers, store, failure):
    receiver = receivers()
    if failure == "unreachable":
        destination = closed_port()
        port = int(destination.rsplit(":", 1)[1])
        store.mkdir(parents=True)
        (store / f"127.0.0.1_{port}.json").write_text(
            '{"token":"tt-old","expires_at_unix":9223372036854775808}')
        kept = store / f"127.0.0.1_{port}.json"
    else:
        receiver.set_reply("/trust/pair", status=int(failure.split()[1]))
        write_trust(store, receiver, "tt-old", 2**63)
        destination = receiver
        kept = trust_file(store, receiver)
    outcome = run(leaf, [destination], code=None, trust_store=store)
    assert outcome.code == 1
    assert outcome.error == "trust temporarily unavailable"
    assert outcome.lines == []
    assert kept.exists()


@pytest.mark.parametrize("entry", ["missing", "expired", "unreadable", "folder"])
def test_no_usable_token_is_a_refusal(leaf, receivers, store, entry):
    receiver = receivers()
    store.mkdir(parents=True)
    path = trust_file(store, receiver)
    if entry == "expired":
        write_trust(store, receiver, "tt-old", int(time.time()))
    elif entry == "unreadable":
        path.write_text('{"token":"tt-old"}')
    elif entry == "folder":
        (path / "inside").mkdir(parents=True)
    outcome = run(leaf, [receiver], code=None, trust_store=store)
    assert outcome.error == "trust refused"
    assert receiver.requests == []
    if entry in ("unreadable", "folder"):
        assert outcome.lines[0] == "trust_store result=error"
    if entry == "folder":
        # The forget cannot remove a folder either.
        assert outcome.lines == ["trust_store result=error", "trust_store result=error",
                                 TRUST_REFUSED]
    else:
        assert outcome.lines[-1] == TRUST_REFUSED
        assert not path.exists()


@pytest.mark.parametrize("limits, extra, expected, caps", [
    (Limits(1280, 720, 30), ["--width", "1920", "--height", "1080"],
     dict(width="1280", height="720", fps="30", bitrate="5333334"),
     "receiver_caps max=1280x720@30 encode=1280x720@30"),
    (Limits(1280, 720, 30), ["--width", "1366", "--height", "768", "--fps", "60"],
     dict(width="1280", height="718", fps="30"),
     "receiver_caps max=1280x720@30 encode=1280x718@30"),
    (Limits(1280, 720, None), ["--width", "1920", "--height", "1080", "--bitrate", "777"],
     dict(width="1920", height="1080", fps="30", bitrate="777"), None),
    (Limits(1280, 720, 0), ["--width", "1001", "--height", "701", "--fps", "24"],
     dict(width="1001", height="701", fps="24"), None),
])
def test_the_receiver_limits_shape_the_encode(leaf, receivers, limits, extra, expected, caps):
    receiver = receivers(limits=limits)
    outcome = run(leaf, [receiver], *extra)
    paired = outcome.paired()
    assert {key: paired[key] for key in expected} == expected
    caps_lines = [line for line in outcome.lines if line.startswith("receiver_caps ")]
    assert caps_lines == ([caps] if caps else [])
    assert outcome.lines[-1] == caps if caps else outcome.lines[-1].startswith("h264_profile ")


@pytest.mark.parametrize("profiles, offered", [
    (None, "none"), (["42e01f", "640c1f"], "42e01f_640c1f"), ([""], "")])
def test_the_profile_line_reports_the_offer(leaf, receivers, profiles, offered):
    receiver = receivers(limits=Limits(1920, 1080, 30, profiles))
    outcome = run(leaf, [receiver])
    outcome.paired()
    assert f"h264_profile selected=baseline profile_level_id=42e01f offered={offered}" \
        in outcome.lines


def test_the_session_outlasts_the_helper_by_five_seconds(leaf, receivers):
    receiver = receivers()
    assert run(leaf, [receiver], "--duration", "60").paired()["session_seconds"] == "65"
