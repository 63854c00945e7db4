"""Room discovery over real multicast between two network namespaces joined by veth."""

import json
import os
import secrets
import shutil
import subprocess
import sys

import pytest

from bridge.host_driver import HostFolder, frame, split_messages, ORIGIN

HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("ip") is None,
                                reason="needs root and iproute2 for network namespaces")


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


@pytest.fixture
def link():
    """Namespaces "browser" and "receiver" with one veth between them; removed afterwards."""
    tag = secrets.token_hex(4)
    browser, receiver = f"mvb-{tag}-b", f"mvb-{tag}-r"
    veth_b, veth_r = f"mvb{tag}b", f"mvb{tag}r"
    subnet = f"10.{secrets.randbelow(200) + 20}.{secrets.randbelow(250) + 1}"
    created = []
    try:
        for name in (browser, receiver):
            ip("netns", "add", name)
            created.append(name)
        ip("link", "add", veth_b, "netns", browser, "type", "veth", "peer", "name", veth_r,
           "netns", receiver)
        for namespace, veth, host in ((browser, veth_b, 1), (receiver, veth_r, 2)):
            ip("-n", namespace, "link", "set", "lo", "up")
            ip("-n", namespace, "addr", "add", f"{subnet}.{host}/24", "dev", veth)
            ip("-n", namespace, "link", "set", veth, "up")
        # A second address on the receiver side, for a service announced on two addresses.
        ip("-n", receiver, "addr", "add", f"{subnet}.3/24", "dev", veth_r)
        yield browser, receiver, subnet
    finally:
        for name in created:
            subprocess.run(["ip", "netns", "delete", name], capture_output=True)


@pytest.fixture
def host():
    folder = HostFolder()
    yield folder
    folder.cleanup()


def announce(receiver, services):
    process = subprocess.Popen(
        ["ip", "netns", "exec", receiver, "/usr/bin/python3", os.path.join(HERE, "announce.py"),
         json.dumps(services)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if line.strip() != "announced":
        process.kill()
        process.wait()
        pytest.fail("announcer did not start")
    return process


def discover(host, browser, *messages):
    data = b"".join(frame(m) for m in messages)
    code, bodies, stderr = host.run(data, prefix=("ip", "netns", "exec", browser))
    assert code == 0, stderr
    return [json.loads(body) for body in bodies]


def test_rooms_are_named_deduplicated_and_sorted(link, host):
    browser, receiver, subnet = link
    a, b, c = f"{subnet}.2", f"{subnet}.3", f"{subnet}.9"
    services = [
        # DNS names ignore case, so the three differ by more than case.
        ["b1", [c], 7001],
        ["B2", [c], 7002],
        ["a3", [c], 7003],
        ["Living Room", [a], 8443],
        ["Den\\032Two", [a], 8444],
        ["Twin", [a, b], 9000],
        # Same address and port as "Twin": one room only, whichever name came first.
        ["Twin Copy", [a], 9000],
    ]
    announcer = announce(receiver, services)
    try:
        replies = discover(host, browser, {"type": "discover", "id": 7})
    finally:
        announcer.stdin.close()
        announcer.wait(timeout=30)
    assert len(replies) == 1
    reply = replies[0]
    assert reply["type"] == "rooms" and reply["id"] == 7
    rooms = reply["rooms"]
    for room in rooms:
        assert set(room) == {"destination", "name"}

    twin = [r for r in rooms if r["destination"] == f"{a}:9000"]
    assert len(twin) == 1 and twin[0]["name"] in ("Twin", "Twin Copy")
    others = [r for r in rooms if r["destination"] != f"{a}:9000"]
    expected = [
        {"destination": f"{c}:7002", "name": "B2"},
        {"destination": f"{c}:7003", "name": "a3"},
        {"destination": f"{c}:7001", "name": "b1"},
        {"destination": f"{a}:8443", "name": "Living Room"},
        {"destination": f"{a}:8444", "name": "Den Two"},
        {"destination": f"{b}:9000", "name": "Twin"},
    ]
    key = lambda r: (r["name"].encode(), r["destination"])
    assert sorted(others, key=key) == sorted(expected, key=key)
    names = [r["name"].encode() for r in rooms]
    assert names == sorted(names)


def test_nothing_announced_gives_no_rooms(link, host):
    browser, _, _ = link
    replies = discover(host, browser, {"type": "discover"},
                       {"type": "discover", "destination": "not an address"})
    assert replies == [{"rooms": [], "type": "rooms"}] * 2


def test_no_multicast_interface_is_an_error_reply(host):
    # A fresh namespace holds only its loopback interface, which does not do multicast.
    code, bodies, stderr = host.run(frame({"type": "discover"}),
                                    prefix=("unshare", "-n"))
    assert code == 0, stderr
    reply = json.loads(bodies[0])
    assert reply["type"] == "error" and reply["reason"]


def test_mdns_port_held_by_another_program(link, host):
    """A daemon that keeps port 5353 to itself: the browser asks from a port of its own."""
    browser, receiver, subnet = link
    holder = subprocess.Popen(
        ["ip", "netns", "exec", browser, "/usr/bin/python3", "-c",
         "import socket, sys\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.bind(('0.0.0.0', 5353))\n"
         "print('held', flush=True)\n"
         "sys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        announcer = announce(receiver, [["Solo", [f"{subnet}.2"], 8443]])
        try:
            replies = discover(host, browser, {"type": "discover"})
        finally:
            announcer.stdin.close()
            announcer.wait(timeout=30)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert replies == [{"rooms": [{"destination": f"{subnet}.2:8443", "name": "Solo"}],
                        "type": "rooms"}]
