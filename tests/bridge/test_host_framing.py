"""The host's framing, dispatch and "id" rule, against the real program."""

import json
import os
import struct

import pytest

from bridge.host_driver import HostFolder, ORIGIN, compact_sorted, frame


@pytest.fixture
def host():
    folder = HostFolder()
    yield folder
    folder.cleanup()


def test_largest_request_is_served_and_one_more_byte_is_refused(host):
    # A JSON string padded to exactly the limit.
    body = json.dumps({"type": "select-portion", "id": 1, "pad": ""}).encode()
    padded = body[:-2] + b"x" * (1048576 - len(body)) + b'"}'
    assert len(padded) == 1048576
    code, bodies, stderr = host.run(frame(padded))
    assert code == 0, stderr
    assert bodies == [b'{"id":1,"reason":"portion unsupported","type":"error"}']

    too_big = struct.pack("<I", 1048577) + b"{}"
    code, bodies, stderr = host.run(frame({"type": "native-stop"}) + too_big)
    assert code == 1
    assert bodies == [b'{"type":"native-stopped"}']
    assert stderr == "error: native message too large\n"


@pytest.mark.parametrize("data, expected_code", [
    (b"", 0),                                    # end at a boundary
    (b"\x05\x00", 0),                            # end inside a length
    (b"\x05\x00\x00", 0),
    (struct.pack("<I", 0), 1),                   # empty body is not JSON
    (struct.pack("<I", 10) + b'{"type"', 1),     # end inside a body
    (frame(b"{not json"), 1),
    (frame(b'{"type":"discover"} trailing'), 1),
    (frame(b"[" * 100000 + b"]" * 100000), 1),   # nesting beyond any real request
], ids=["boundary", "two-length-bytes", "three-length-bytes", "zero-length", "short-body",
        "invalid-json", "trailing-bytes", "deep-nesting"])
def test_end_of_input_and_unreadable_requests(host, data, expected_code):
    code, bodies, stderr = host.run(data)
    assert code == expected_code
    assert bodies == []
    if expected_code == 0:
        assert stderr == ""
    else:
        assert stderr.startswith("error: ") and stderr.count("\n") == 1


def test_unreadable_request_ends_the_host_after_earlier_replies(host):
    code, bodies, _ = host.run(frame({"type": "native-stop", "id": 1}) + frame(b"[1,") +
                               frame({"type": "native-stop", "id": 2}))
    assert code == 1
    assert bodies == [b'{"id":1,"type":"native-stopped"}']


def test_id_rule_and_unknown_types(host):
    replies = host.ask(
        [1, 2],
        {"id": 3},
        {"type": "NATIVE-STOP", "id": "x"},
        {"type": 5, "id": [1, {"b": 2, "a": 1}]},
        {"type": "native-stop", "id": None},
        {"type": "native-stop", "id": {"z": {"y": 1, "x": [2]}, "a": 0}},
        '"native-stop"',
        "null",
        {"type": "select-portion", "id": 0},
        {"type": "native-stop "},
    )
    unknown = {"reason": "unknown message type", "type": "error"}
    assert replies == [
        unknown,
        {**unknown, "id": 3},
        {**unknown, "id": "x"},
        {**unknown, "id": [1, {"a": 1, "b": 2}]},
        {"id": None, "type": "native-stopped"},
        {"id": {"a": 0, "z": {"x": [2], "y": 1}}, "type": "native-stopped"},
        unknown,
        unknown,
        {"id": 0, "reason": "portion unsupported", "type": "error"},
        unknown,
    ]


def test_key_order_is_bytewise_at_every_level(host):
    # Upper case sorts before lower case, and a prefix before its longer names.
    request = {"type": "native-stop", "id": {"b": 1, "B": {"ab": 1, "a": 2, "Z": 3}, "a": [
        {"é": 1, "z": 2}]}}
    code, bodies, _ = host.run(frame(request))
    assert code == 0
    assert bodies[0].decode() == compact_sorted({**json.loads(bodies[0])})
    assert bodies[0] == ('{"id":{"B":{"Z":3,"a":2,"ab":1},"a":[{"z":2,"é":1}],"b":1},'
                         '"type":"native-stopped"}').encode()


def test_native_requests_that_need_no_share(host):
    replies = host.ask(
        {"type": "native-control", "command": "KEYFRAME"},
        {"type": "native-control", "command": "PAUSE"},
        {"type": "native-control", "command": "CROP 1 2"},
        {"type": "native-control"},
        {"type": "native-stop"},
        {"type": "select-portion", "display_id": 1},
    )
    assert replies == [
        {"reason": "invalid command", "type": "error"},
        {"reason": "no native share", "type": "error"},
        {"reason": "invalid command", "type": "error"},
        {"reason": "invalid command", "type": "error"},
        {"type": "native-stopped"},
        {"reason": "portion unsupported", "type": "error"},
    ]


@pytest.mark.parametrize("args, host_mode", [
    ([ORIGIN], True),
    (["chrome-extension://", "--frames-stdin"], True),
    (["Chrome-Extension://abc/"], False),
    (["--width", "chrome-extension://abc/"], False),
])
def test_host_mode_needs_the_origin_second(host, args, host_mode):
    code, bodies, stderr = host.run(frame({"type": "native-stop"}), args=args)
    if host_mode:
        assert (code, bodies) == (0, [b'{"type":"native-stopped"}'])
    else:
        assert bodies == [] and code == 1 and stderr.startswith("error: ")


def test_ca_file_under_resources_is_found():
    folder = HostFolder(ca_place="resources")
    try:
        assert folder.ask({"type": "native-stop"}) == [{"type": "native-stopped"}]
    finally:
        folder.cleanup()


def test_setup_errors_come_before_any_message():
    folder = HostFolder(ca_place=None)
    try:
        code, bodies, stderr = folder.run(frame({"type": "native-stop"}))
        assert (code, bodies) == (1, [])
        assert stderr == f"error: TolvexCA.pem not found next to {folder.program}\n"
        # The CA file is looked for first, even without any trust folder.
        env = folder.env()
        for name in ("LOCALAPPDATA", "XDG_DATA_HOME", "HOME"):
            env.pop(name, None)
        code, _, stderr = folder.run(frame({"type": "native-stop"}), env=env)
        assert stderr == f"error: TolvexCA.pem not found next to {folder.program}\n"
        with open(os.path.join(folder.bin, "TolvexCA.pem"), "w"):
            pass
        code, bodies, stderr = folder.run(frame({"type": "native-stop"}), env=env)
        assert (code, bodies, stderr) == (1, [], "error: LOCALAPPDATA is not set\n")
        # A folder of that name is not the CA file.
        os.remove(os.path.join(folder.bin, "TolvexCA.pem"))
        os.mkdir(os.path.join(folder.bin, "TolvexCA.pem"))
        code, bodies, stderr = folder.run(frame({"type": "native-stop"}))
        assert code == 1 and "TolvexCA.pem not found" in stderr
    finally:
        folder.cleanup()


def test_reply_that_cannot_be_written_ends_the_host(host):
    read_end, write_end = os.pipe()
    os.close(read_end)
    import subprocess
    done = subprocess.run([host.program, ORIGIN], input=frame({"type": "native-stop"}),
                          stdout=write_end, stderr=subprocess.PIPE, env=host.env(), timeout=30)
    os.close(write_end)
    assert done.returncode == 1
    assert done.stderr.decode().startswith("error: ")
