"""Native shares through the real program: the host starts itself as the sender child."""

import json
import os

import pytest

from bridge.host_driver import HostFolder, Session, split_messages


@pytest.fixture
def host():
    folder = HostFolder()
    yield folder
    folder.cleanup()


def start_request(**changes):
    # Nothing listens on port 1 of the loopback address, so the child cannot pair there.
    request = {"type": "native-start", "destination": "127.0.0.1:1", "code": "123456",
               "output_width": 640, "output_height": 360, "source": "display",
               "display_id": 0}
    request.update(changes)
    return request


def test_share_starts_ends_and_only_one_runs_at_a_time(host):
    session = Session(host)
    try:
        session.send({**start_request(), "id": 1})
        assert session.receive() == {"id": 1, "type": "native-starting"}
        ended = session.receive()
        assert ended["type"] == "native-event" and ended["event"] == "ended"
        assert ended["ok"] is False and ended["reason"]
        assert set(ended) == {"event", "ok", "reason", "type"}
        # The child has ended, but the share stays current until it is stopped.
        session.send(start_request())
        assert session.receive() == {"reason": "native share already running", "type": "error"}
        session.send({"type": "native-control", "command": " PAUSE "})
        reply = session.receive()
        assert reply["type"] == "error" and reply["reason"]
        session.send({"type": "native-stop", "id": 2})
        assert session.receive() == {"id": 2, "type": "native-stopped"}
        session.send(start_request(source="portion", x=0, y=0, width=100, height=100))
        assert session.receive() == {"type": "native-starting"}
    finally:
        code, rest, stderr = session.close()
    assert code == 0, stderr
    # The host prints nothing of the child's lines itself.
    assert "error: " not in stderr
    with open(os.path.join(host.tmp, "myvornel-native.log")) as f:
        assert "error: " in f.read()
    for body in split_messages(rest):
        assert json.loads(body)["type"] == "native-event"


def test_refusals_change_nothing(host):
    session = Session(host)
    try:
        session.send(start_request(code=None))
        assert session.receive() == {"reason": "trust refused", "type": "error"}
        session.send(start_request(output_width=16385))
        assert session.receive() == {"reason": "invalid size", "type": "error"}
        session.send(start_request(destination="[::1]:9"))
        reply = session.receive()
        assert reply["type"] == "error" and reply["reason"]  # the launcher needs IPv4
        session.send({"type": "native-control", "command": "PAUSE"})
        assert session.receive() == {"reason": "no native share", "type": "error"}
    finally:
        code, rest, stderr = session.close()
    assert (code, rest) == (0, b"")
    assert not os.path.exists(os.path.join(host.tmp, "myvornel-native.log"))


def test_planted_log_link_is_not_followed(host):
    victim = os.path.join(host.root, "victim")
    with open(victim, "w") as f:
        f.write("keep")
    os.symlink(victim, os.path.join(host.tmp, "myvornel-native.log"))
    session = Session(host)
    try:
        session.send(start_request())
        assert session.receive() == {"type": "native-starting"}
        assert session.receive()["event"] == "ended"
    finally:
        code, _, stderr = session.close()
    assert code == 0, stderr
    with open(victim) as f:
        assert f.read() == "keep"
