"""The sender's helper form end to end: a fake helper program next to a copy of `myvornel`
replays scripted frames, lines and exits, and records its arguments and control input. Covers
the helper's command line, its echoed and parsed diagnostics, the summary line and the shutdown
outcomes. In a network namespace with only loopback."""

import json
import os
import shutil
import subprocess
import time

import pytest

from receiver.receiver import Limits
from support import send_rig
from support.send_rig import MediaRig, Run, summary_fields

COUNTERS = ("capture_queue_max_depth=4 encoder_max_depth=2 encoder_drops=1 capture_drops=5")

if not send_rig.in_namespace():
    test_in_fresh_network_namespace = send_rig.namespace_test(__file__)
else:

    @pytest.fixture(scope="module", autouse=True)
    def loopback():
        send_rig.loopback_up()

    @pytest.fixture(scope="module")
    def rig(tmp_path_factory):
        rig = MediaRig(tmp_path_factory.mktemp("certs"),
                       limits=Limits(1280, 720, 30, ["42e01f"]))
        yield rig
        rig.close()

    class Helper:
        """A folder with a copy of the sender and, unless left out, the fake helper beside it."""

        def __init__(self, directory, script=None, present=True):
            self.dir = directory
            self.dir.mkdir(exist_ok=True)
            self.sender = str(self.dir / "myvornel")
            shutil.copy(send_rig.SENDER, self.sender)
            self.helper = self.dir / "myvornel-wgc-encoder"
            if present:
                shutil.copy(os.path.join(send_rig.TOOLS, "fake_encoder_helper"), self.helper)
            self.record = self.dir / "record.jsonl"
            self.script = self.dir / "script.json"
            self.script.write_text(json.dumps(script or {}))

        def env(self):
            return dict(os.environ, FAKE_HELPER_SCRIPT=str(self.script),
                        FAKE_HELPER_RECORD=str(self.record))

        def run(self, rig, *arguments, stdin=subprocess.DEVNULL):
            return Run([*rig.sender_options(), *arguments], stdin=stdin,
                       stdout=subprocess.DEVNULL, program=self.sender, env=self.env())

        def entries(self):
            return [json.loads(line) for line in self.record.read_text().splitlines()]

        def arguments(self):
            return self.entries()[0]["arguments"]

        def control_lines(self):
            return [e["stdin"] for e in self.entries() if "stdin" in e]

    def test_helper_exits_by_itself_after_its_frames(rig, tmp_path):
        helper = Helper(tmp_path / "ok", {
            "lines": ["helper_started capture_queue_max_depth=1", "encoder_drops=9"],
            "frames": 45, "fps": 30, "width": 320, "height": 240,
            "final_lines": ["helper_summary " + COUNTERS, "helper_last_line"], "exit_code": 0})
        run = helper.run(rig, "--source", "screen", "--width", "1920", "--height", "1080",
                         "--duration", "7", "--display-id", "2")
        assert run.finish(60) == 0, run.lines
        assert helper.arguments() == [
            "--source", "screen", "--width", "1280", "--height", "720", "--fps", "30",
            "--bitrate", "5333334", "--duration", "7", "--display-id", "2"]
        # Keyframe requests reach the helper as control lines.
        assert "KEYFRAME" in helper.control_lines()
        # Every helper line is echoed, and the summary comes after the last of them.
        for line in ("helper_started capture_queue_max_depth=1", "helper_summary " + COUNTERS):
            assert line in run.lines
        summary_line = run.line("native_sender_summary ")
        assert run.index("helper_last_line") < run.index("native_sender_summary ")
        assert run.index("webrtc_source_summary ") < run.index("native_sender_summary ")
        summary = summary_fields(summary_line)
        assert list(summary) == [
            "elapsed_s", "source", "capture_queue_capacity", "capture_queue_max_depth",
            "encoder_queue_capacity", "encoder_max_depth", "encoder_drops", "capture_drops",
            "transport_queue_capacity", "transport_queue_max_depth", "transport_queue_drops",
            "queue_policy"]
        assert summary["source"] == "screen"
        assert (summary["capture_queue_capacity"], summary["encoder_queue_capacity"]) == ("3", "6")
        # The last value of each counter wins.
        assert (summary["capture_queue_max_depth"], summary["encoder_max_depth"],
                summary["encoder_drops"], summary["capture_drops"]) == ("4", "2", "1", "5")
        assert (summary["transport_queue_capacity"], summary["transport_queue_max_depth"],
                summary["transport_queue_drops"], summary["queue_policy"]) == (
                    "1", "1", "0", "backpressure")
        assert run.line("session_stop ") == "session_stop sent=true status=200"
        sent = int(summary_fields(run.line("webrtc_source_summary "))["frames"])
        assert sent >= 1
        report = rig.media.settled().report()
        assert report["rtp_frames"] == sent
        assert sent - 1 <= report["frames_decoded"] <= sent
        assert report["sizes"] == [[320, 240]]

    @pytest.mark.parametrize("arguments, expected", [
        # The content size is the requested size, not the encode size the limits gave.
        (["--source", "window", "--window-title", "abcdefghijklmnop-1234",
          "--width", "1920", "--height", "1200"],
         ["--source", "window", "--width", "1152", "--height", "720", "--fps", "30",
          "--bitrate", "4800000", "--duration", "60", "--window-title",
          "abcdefghijklmnop-1234", "--content-width", "1920", "--content-height", "1200"]),
        (["--source", "window", "--window-id", "77", "--width", "640", "--height", "480",
          "--fps", "15", "--bitrate", "900000", "--duration", "3"],
         ["--source", "window", "--width", "640", "--height", "480", "--fps", "15",
          "--bitrate", "900000", "--duration", "3", "--window-id", "77"]),
    ])
    def test_helper_command_line(rig, tmp_path, arguments, expected):
        # No frames: the session ends before it connects and the helper exits by itself.
        helper = Helper(tmp_path / "args", {"frames": 0})
        run = helper.run(rig, *arguments)
        assert run.finish(60) == 0, run.lines
        assert helper.arguments() == expected
        assert summary_fields(run.line("native_sender_summary "))["source"] == "window"

    def test_helper_that_lingers_is_killed_and_fails_the_run(rig, tmp_path):
        helper = Helper(tmp_path / "linger", {"frames": 20, "linger_seconds": 60,
                                              "final_lines": ["helper_done"]})
        run = helper.run(rig, "--width", "640", "--height", "360")
        assert run.finish(60) == 1
        assert run.error() == "encoder helper exited with exit code: 1"
        assert run.index("helper_done") < run.index("native_sender_summary ")
        assert run.index("native_sender_summary ") < run.index("error: ")

    def test_helper_exit_code_fails_the_run(rig, tmp_path):
        helper = Helper(tmp_path / "exit3", {"frames": 5, "exit_code": 3})
        run = helper.run(rig, "--width", "640", "--height", "360")
        assert run.finish(60) == 1
        assert run.error() == "encoder helper exited with exit code: 3"
        assert run.line("native_sender_summary ") is not None

    def test_closed_stdin_stops_the_share_and_kills_the_helper(rig, tmp_path):
        # The helper would stream for a minute and then stay.
        helper = Helper(tmp_path / "stdin", {"frames": 1800, "linger_seconds": 60})
        read_end, write_end = os.pipe()
        run = helper.run(rig, "--width", "640", "--height", "360", "--stop-on-stdin-close",
                         stdin=read_end)
        os.close(read_end)
        run.wait_for_line("webrtc_source state=active", 30)
        closed_at = time.monotonic()
        os.close(write_end)
        assert run.finish(30) == 0, run.lines
        # Killed at once, without the second of grace.
        assert time.monotonic() - closed_at < 5
        assert run.line("session_stop ") == "session_stop sent=true status=200"
        assert run.line("webrtc_source_summary ") is not None
        assert run.line("native_sender_summary ") is not None
        assert run.error() is None

    def test_missing_helper(rig, tmp_path):
        helper = Helper(tmp_path / "missing", present=False)
        run = helper.run(rig, "--width", "640", "--height", "360")
        assert run.finish(30) == 1
        assert run.error() == (f"failed to start encoder helper {helper.helper}: "
                               "No such file or directory")
        assert run.line("native_sender_summary ") is None

    def test_stdin_closed_before_the_session_still_offers_and_stops(rig, tmp_path):
        # The running flag is cleared before the loop's first iteration: the offer and answer
        # are still exchanged, the stop notice and both summaries follow, the run succeeds.
        helper = Helper(tmp_path / "early", {"frames": 600, "linger_seconds": 60})
        offers_before = sum(r.path == "/offer" for r in rig.receiver.requests)
        run = helper.run(rig, "--width", "640", "--height", "360", "--stop-on-stdin-close")
        assert run.finish(30) == 0, run.lines
        assert sum(r.path == "/offer" for r in rig.receiver.requests) == offers_before + 1
        assert run.line("session_stop ") == "session_stop sent=true status=200"
        assert summary_fields(run.line("webrtc_source_summary "))["frames"] == "0"
        assert run.line("native_sender_summary ") is not None
