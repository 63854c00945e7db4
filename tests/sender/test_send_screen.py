"""The whole sender with the real capture helper: `myvornel --source screen` captures an Xvfb
display through `myvornel-wgc-encoder` and shares it with the test receiver, which decodes it.
In a network namespace with only loopback."""

import os
import subprocess

import pytest

from support import send_rig
from support.send_rig import MediaRig, Run, summary_fields

TOOL = os.path.join(os.environ.get("MYVORNEL_BUILD_DIR", ""), "tools", "x11_test_window")

if not send_rig.in_namespace():
    test_in_fresh_network_namespace = send_rig.namespace_test(__file__)
else:

    @pytest.fixture(scope="module", autouse=True)
    def loopback():
        send_rig.loopback_up()

    def test_screen_share_through_the_capture_helper(tmp_path):
        from support.xvfb import Xvfb

        rig = MediaRig(tmp_path / "certs")
        try:
            with Xvfb(1280, 720) as xvfb:
                # Something moves on the screen, so the helper has frames at the full rate.
                window = subprocess.Popen([TOOL, "--size", "200x200", "--animate", "4"],
                                          env=xvfb.env(), stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True)
                try:
                    assert window.stdout.readline().startswith("ready ")
                    run = Run(rig.sender_options() + ["--source", "screen", "--width", "1280",
                                                      "--height", "720", "--duration", "4"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              env=xvfb.env())
                    assert run.finish(90) == 0, run.lines
                finally:
                    window.kill()
                    window.wait()
            report = rig.media.settled().report()
        finally:
            rig.close()
        assert run.line("webrtc_source state=active") is not None
        assert run.line("session_stop ") == "session_stop sent=true status=200"
        # The helper's own summary is echoed before ours, and its counters are ours.
        helper = summary_fields(run.line("native_encoder_summary "))
        ours = summary_fields(run.line("native_sender_summary "))
        assert run.index("native_encoder_summary ") < run.index("native_sender_summary ")
        for key in ("capture_queue_max_depth", "encoder_max_depth", "encoder_drops",
                    "capture_drops"):
            assert ours[key] == helper[key]
        sent = int(summary_fields(run.line("webrtc_source_summary "))["frames"])
        assert sent >= 30
        assert report["rtp_frames"] == sent
        assert sent - 1 <= report["frames_decoded"] <= sent
        assert report["sizes"] == [[1280, 720]]

    def test_window_share_by_id_through_the_capture_helper(tmp_path):
        from support.xvfb import Xvfb

        rig = MediaRig(tmp_path / "certs")
        try:
            with Xvfb(1280, 720) as xvfb:
                window = subprocess.Popen([TOOL, "--title", "shared by id", "--size", "640x360",
                                           "--colour", "2080c0", "--animate", "4"], env=xvfb.env(),
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                try:
                    window_id = window.stdout.readline().split()[1]
                    run = Run(rig.sender_options() + ["--source", "window", "--window-id",
                                                      window_id, "--width", "640", "--height",
                                                      "360", "--duration", "3"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=xvfb.env())
                    assert run.finish(90) == 0, run.lines
                finally:
                    window.kill()
                    window.wait()
            report = rig.media.settled().report()
        finally:
            rig.close()
        assert run.line("session_stop ") == "session_stop sent=true status=200"
        sent = int(summary_fields(run.line("webrtc_source_summary "))["frames"])
        assert sent >= 20
        assert sent - 1 <= report["frames_decoded"] <= sent
        assert report["sizes"] == [[640, 360]]
