""""list-sources" through a fake helper program placed beside the host."""

import json
import os
import time

import pytest

from bridge.host_driver import HostFolder, compact_sorted, frame, tool

LIMIT = 983040
PREFIX = "source listing failed: "


@pytest.fixture
def host():
    folder = HostFolder(helper=tool("fake_source_helper"))
    yield folder
    folder.cleanup()


def list_sources(host, output=None, **settings):
    env = {}
    if output is not None:
        path = os.path.join(host.root, "helper-output")
        with open(path, "wb") as f:
            f.write(output if isinstance(output, bytes) else output.encode())
        env["FAKE_HELPER_OUT"] = path
    env.update({f"FAKE_HELPER_{k.upper()}": str(v) for k, v in settings.items()})
    started = time.monotonic()
    code, bodies, stderr = host.run(frame({"type": "list-sources", "id": "s"}),
                                    env=host.env(**env))
    assert code == 0, stderr
    assert len(bodies) == 1
    reply = json.loads(bodies[0])
    assert bodies[0].decode() == compact_sorted(reply)
    return reply, stderr, time.monotonic() - started


def test_listing_is_passed_on_with_its_extra_members(host):
    args_file = os.path.join(host.root, "args")
    listing = {"windows": [{"id": 2, "title": "Ünïcode", "thumbnail": None}],
               "displays": [{"id": 1, "name": "A"}], "type": "helper", "extra": {"b": 1, "a": 2}}
    reply, stderr, _ = list_sources(host, json.dumps(listing), args=args_file)
    assert reply == {**listing, "type": "sources", "id": "s"}
    with open(args_file) as f:
        assert f.read() == "--list-sources\n"
    assert stderr == ""


@pytest.mark.parametrize("output, settings, reason", [
    ("", {"exit": 3, "err": "error: nothing\n"}, "source helper produced no output"),
    ('{"displays":[],"windows":[]}', {"exit": 2, "err": "error: one\nwarn two\r\n"},
     "source helper exited with exit code: 2: error: one; warn two"),
    ('{"displays":[],"windows":[]}', {"exit": 1}, "source helper exited with exit code: 1: "),
    ("[]", {}, "source helper output missing displays array"),
    ('{"displays":[]}', {}, "source helper output missing windows array"),
    ('{"displays":{},"windows":[]}', {}, "source helper output missing displays array"),
], ids=["no-output", "exit-code-with-lines", "exit-code-no-lines", "array", "no-windows",
        "displays-not-array"])
def test_helper_failures(host, output, settings, reason):
    reply, _, _ = list_sources(host, output, **settings)
    assert reply == {"id": "s", "reason": PREFIX + reason, "type": "error"}


@pytest.mark.parametrize("output, start", [
    ("{not json", "source helper output is not valid JSON: "),
    (b'{"displays":[],"windows":[],"x":"\xff"}', "failed to read source helper output: "),
], ids=["invalid-json", "invalid-utf8"])
def test_unreadable_output(host, output, start):
    reply, _, _ = list_sources(host, output)
    assert reply["type"] == "error" and reply["reason"].startswith(PREFIX + start)


def test_missing_helper_is_a_start_failure():
    folder = HostFolder()
    try:
        reply, _, _ = list_sources(folder)
        assert reply["reason"].startswith(PREFIX + "failed to start source helper: ")
    finally:
        folder.cleanup()


def test_helper_still_running_after_ten_seconds_is_killed(host):
    reply, _, elapsed = list_sources(host, '{"displays":[],"windows":[]}', hold_ms=60000)
    assert reply["reason"] == PREFIX + "source helper timed out"
    assert 9 < elapsed < 30


def test_wait_after_empty_output_is_bounded_too(host):
    # The helper closes its output at once but lingers: the host still answers in time.
    reply, _, elapsed = list_sources(host, "", close=1, hold_ms=60000)
    assert reply["reason"] == PREFIX + "source helper produced no output"
    assert elapsed < 30


def padded_listing(target):
    """A listing whose reply form ("type":"sources" added) is exactly `target` bytes."""
    listing = {"displays": [{"id": 1, "thumbnail": "d"}],
               "windows": [{"id": 2, "thumbnail": "w2"}, {"id": 3, "thumbnail": ""},
                           {"id": 4, "thumbnail": None}]}
    size = len(compact_sorted({**listing, "type": "sources"}).encode())
    listing["windows"][1]["thumbnail"] = "x" * (target - size)
    assert len(compact_sorted({**listing, "type": "sources"}).encode()) == target
    return listing


def test_reply_at_the_limit_is_unchanged(host):
    listing = padded_listing(LIMIT)
    reply, stderr, _ = list_sources(host, json.dumps(listing))
    assert reply == {**listing, "type": "sources", "id": "s"}
    assert "thumbnails_dropped" not in stderr


def test_one_byte_over_drops_thumbnails_last_window_first(host):
    listing = padded_listing(LIMIT + 1)
    reply, stderr, _ = list_sources(host, json.dumps(listing))
    windows = reply["windows"]
    assert windows[1]["thumbnail"] is None           # the last one that had a thumbnail
    assert windows[0]["thumbnail"] == "w2"
    assert reply["displays"][0]["thumbnail"] == "d"
    size = len(compact_sorted({k: v for k, v in reply.items() if k != "id"}).encode())
    assert stderr == f"list_sources thumbnails_dropped=1 bytes={size}\n"


def test_displays_lose_thumbnails_after_windows(host):
    listing = {"displays": [{"id": 1, "thumbnail": "d" * (LIMIT + 10)}],
               "windows": [{"id": 2, "thumbnail": "w"}, {"id": 3}]}
    reply, stderr, _ = list_sources(host, json.dumps(listing))
    assert reply["windows"][0]["thumbnail"] is None
    assert reply["displays"][0]["thumbnail"] is None
    assert stderr.startswith("list_sources thumbnails_dropped=2 bytes=")


def test_too_large_without_thumbnails(host):
    listing = {"displays": [], "windows": [{"id": 2, "title": "t" * LIMIT, "thumbnail": None}]}
    size = len(compact_sorted({**listing, "type": "sources"}).encode())
    reply, _, _ = list_sources(host, json.dumps(listing))
    assert reply["reason"] == PREFIX + f"source listing too large: {size} bytes"
