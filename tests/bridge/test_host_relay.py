"""Pairing, trust, offer and stop relayed to a TLS test receiver checked against the CA file."""

import json
import os

import pytest

from bridge.host_driver import HostFolder, frame
from receiver.certs import CertFactory, DEFAULT_SUFFIX
from receiver.receiver import Limits, Receiver


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    factory = CertFactory(tmp_path_factory.mktemp("certs"))
    ca = factory.ca("ca")
    other = factory.ca("other_ca")
    return {"ca": ca, "leaf": factory.leaf("leaf", ca, [f"DNS:receiver{DEFAULT_SUFFIX}"]),
            "stranger": factory.leaf("stranger", other, [f"DNS:receiver{DEFAULT_SUFFIX}"])}


@pytest.fixture
def host(certs):
    folder = HostFolder(ca_source=certs["ca"].cert)
    yield folder
    folder.cleanup()


@pytest.fixture
def receiver(certs):
    with Receiver(tls_chain=certs["leaf"].chain, tls_key=certs["leaf"].key,
                  pairing_code="123456", limits=Limits(max_fps=None)) as r:
        yield r


def trust_file(host, receiver):
    return os.path.join(host.trust_dir, f"127.0.0.1_{receiver.port}.json")


def write_trust(host, receiver, token, expires):
    os.makedirs(host.trust_dir, exist_ok=True)
    with open(trust_file(host, receiver), "w") as f:
        json.dump({"token": token, "expires_at_unix": expires}, f)


def ask(host, *messages):
    code, bodies, stderr = host.run(b"".join(frame(m) for m in messages))
    assert code == 0, stderr
    return [json.loads(b) for b in bodies], stderr


def test_pair_by_code_keeps_trust_and_pairs_again_by_trust(host, receiver):
    dest = receiver.address
    replies, stderr = ask(host,
                          {"type": "trust-status", "destination": dest},
                          {"type": "pair", "destination": dest, "code": "123456", "id": 1},
                          {"type": "trust-status", "destination": dest},
                          {"type": "pair", "destination": dest, "code": ""})
    assert replies[0] == {"trusted": False, "type": "trust-status"}
    first = replies[1]
    assert first == {"id": 1, "max_fps": None, "max_height": 1080, "max_width": 1920,
                     "token": first["token"], "type": "paired"}
    assert replies[2] == {"trusted": True, "type": "trust-status"}
    assert replies[3]["type"] == "paired" and replies[3]["token"] != first["token"]
    assert [r.path for r in receiver.requests] == ["/pair", "/trust/issue", "/trust/pair"]
    with open(trust_file(host, receiver)) as f:
        stored = json.load(f)
    assert stored["token"] in receiver.trust_tokens
    assert "tt-" not in stderr and "pt-" not in stderr


def test_destination_and_code_rules(host, receiver):
    replies, _ = ask(host,
                     {"type": "pair", "destination": "receiver.local:443", "code": "123456"},
                     {"type": "offer", "destination": "127.0.0.1"},
                     {"type": "trust-status"},
                     {"type": "pair", "destination": receiver.address, "code": "12345"},
                     {"type": "pair", "destination": receiver.address, "code": 123456})
    invalid = {"reason": "invalid destination", "type": "error"}
    assert replies[:3] == [invalid] * 3
    assert replies[3] == {"reason": "pairing code must contain six digits", "type": "error"}
    # A code that is not a string goes the trust way; no token is on file.
    assert replies[4] == {"reason": "trust refused", "status": 403, "type": "error"}
    assert receiver.requests == []


def test_refusals_keep_their_status(host, receiver):
    replies, _ = ask(host, {"type": "pair", "destination": receiver.address, "code": "654321"})
    assert replies == [{"reason": "pairing refused", "status": 403, "type": "error"}]


def test_failed_trust_issue_still_pairs(host, receiver):
    receiver.set_reply("/trust/issue", status=500)
    replies, stderr = ask(host,
                          {"type": "pair", "destination": receiver.address, "code": "123456"})
    assert replies[0]["type"] == "paired"
    assert "trust_issue result=failed\n" in stderr
    assert not os.path.exists(trust_file(host, receiver))


@pytest.mark.parametrize("status, reply, kept", [
    (404, {"reason": "trust refused", "status": 403, "type": "error"}, False),
    (403, {"reason": "trust refused", "status": 403, "type": "error"}, False),
    (500, {"reason": "trust temporarily unavailable", "type": "error"}, True),
])
def test_refused_token_is_forgotten_and_a_failure_keeps_it(host, receiver, status, reply, kept):
    write_trust(host, receiver, "tt-stale", 2**40)
    receiver.set_reply("/trust/pair", status=status)
    replies, _ = ask(host, {"type": "pair", "destination": receiver.address})
    assert replies == [reply]
    assert os.path.exists(trust_file(host, receiver)) == kept


def test_expired_or_unreadable_token_is_refused_and_removed(host, receiver):
    write_trust(host, receiver, "tt-old", 1)
    replies, _ = ask(host, {"type": "pair", "destination": receiver.address},
                     {"type": "trust-status", "destination": receiver.address})
    assert replies[0] == {"reason": "trust refused", "status": 403, "type": "error"}
    assert replies[1] == {"trusted": False, "type": "trust-status"}
    assert not os.path.exists(trust_file(host, receiver))
    with open(trust_file(host, receiver), "w") as f:
        f.write("{broken")
    replies, stderr = ask(host, {"type": "trust-status", "destination": receiver.address},
                          {"type": "pair", "destination": receiver.address})
    assert replies[0] == {"trusted": False, "type": "trust-status"}
    assert replies[1] == {"reason": "trust refused", "status": 403, "type": "error"}
    assert stderr.count("trust_store result=error\n") == 2
    assert receiver.requests == []


def test_offer_and_stop(host, receiver):
    replies, _ = ask(host, {"type": "pair", "destination": receiver.address, "code": "123456"})
    token = replies[0]["token"]
    replies, _ = ask(host,
                     {"type": "offer", "destination": receiver.address, "sdp": "v=0\r\no=x",
                      "token": token},
                     {"type": "stop", "destination": receiver.address, "session_id": "nope"},
                     {"type": "offer", "destination": receiver.address, "sdp": "v=0",
                      "token": "wrong"})
    answer = replies[0]
    assert answer == {"sdp": "v=0\r\n", "session_id": answer["session_id"], "type": "answer"}
    assert replies[1] == {"status": 404, "type": "stopped"}
    assert replies[2]["type"] == "error" and "status" not in replies[2]
    assert replies[2]["reason"].startswith("signaling rejected offer status=403")
    offer = [r for r in receiver.requests if r.path == "/offer"][0].json()
    assert offer["sdp"] == "v=0\r\no=x" and offer["pairing_token"] == token

    receiver.set_reply("/offer", body={"sdp": "v=1"})
    replies, _ = ask(host, {"type": "offer", "destination": receiver.address, "sdp": "v=0",
                            "token": token})
    assert replies == [{"sdp": "v=1", "session_id": None, "type": "answer"}]


def test_receiver_outside_the_ca_is_refused(host, certs):
    with Receiver(tls_chain=certs["stranger"].chain, tls_key=certs["stranger"].key,
                  pairing_code="123456") as stranger:
        replies, _ = ask(host,
                         {"type": "pair", "destination": stranger.address, "code": "123456"})
        assert replies[0]["type"] == "error" and "status" not in replies[0]
        assert replies[0]["reason"]
        assert stranger.requests == []
