"""The sender end to end: `myvornel --frames-stdin` fed by the frame producer shares with the
test receiver, paired by code with a pinned certificate and then by the stored trust token; the
receiver decodes what was sent and asks for a keyframe once. In a network namespace with only
loopback."""

import time

import pytest

from support import send_rig
from support.send_rig import FramesStdinShare, MediaRig, summary_fields

if not send_rig.in_namespace():
    test_in_fresh_network_namespace = send_rig.namespace_test(__file__)
else:

    @pytest.fixture(scope="module", autouse=True)
    def loopback():
        send_rig.loopback_up()

    @pytest.fixture
    def rig(tmp_path):
        rig = MediaRig(tmp_path / "certs")
        yield rig
        rig.close()

    def producer_inputs(share):
        """(unix seconds, line) of every line the producer got from the sender."""
        inputs = []
        for line in share.producer_lines:
            if line.startswith("producer_input "):
                stamp, text = line[len("producer_input unix_ms="):].split(" line=", 1)
                inputs.append((int(stamp) / 1000.0, text))
        return inputs

    def share_and_check(rig, sender_options, pli_after=None):
        # With a picture loss to answer, the frames must still be flowing when it arrives, even
        # on a slow machine: the producer then runs longer.
        seconds = "4" if pli_after is None else "10"
        share = FramesStdinShare(
            sender_options + ["--width", "640", "--height", "360", "--duration", "30"],
            ["--wait-ready", "--seconds", seconds, "--fps", "30", "--verbose",
             "--skip-first-keyframe"])
        pli_time = None
        if pli_after is not None:
            share.sender.wait_for_line("webrtc_source state=active", 30)
            rig.media.wait_for(lambda s: s.decoded_keyframes >= 1, 20)
            time.sleep(pli_after)
            pli_time = time.time()
            assert rig.media.pli()
        assert share.finish(60) == 0, share.sender.lines
        run = share.sender

        inputs = producer_inputs(share)
        # The ready line first, with the encode size and the one profile.
        assert inputs[0][1] == "READY 640 360 baseline"
        assert all(line == "KEYFRAME" for _, line in inputs[1:])
        assert len(inputs) >= 2

        assert run.line("webrtc_source state=active") == (
            "webrtc_source state=active transport=udp codec=h264 profile_level_id=42e01f")
        assert run.line("session_stop ") == "session_stop sent=true status=200"
        summary = summary_fields(run.line("webrtc_source_summary "))
        assert run.index("session_stop ") < run.index("webrtc_source_summary ")
        assert summary["codec"] == "h264" and summary["profile_level_id"] == "42e01f"
        assert summary["abs_capture_time_source"] == "capture"
        assert int(summary["peer_stats"]) >= 1
        # The producer left out its opening keyframe: what came before the first keyframe was
        # dropped, everything after it was sent.
        produced = int(share.producer_summary()["frames"])
        sent, skipped = int(summary["frames"]), int(summary["skipped_until_keyframe"])
        assert skipped >= 1
        assert sent + skipped == produced

        report = rig.media.settled().report()
        assert report["rtp_frames"] == sent
        assert report["frames_with_capture_time"] == sent
        assert report["rtp_steps"] == [3000]  # 90000 / 30 per written frame
        # One frame may stay held behind a late repair: aiortc takes a frame per arriving packet.
        assert sent - 1 <= report["frames_decoded"] <= sent
        assert report["sizes"] == [[640, 360]]
        assert report["latency_ms_p50"] is not None and 0 <= report["latency_ms_p50"] < 2000
        return share, report, pli_time

    def test_paired_by_code_then_by_stored_trust(rig, tmp_path):
        store = tmp_path / "trust"
        share, report, pli_time = share_and_check(
            rig, rig.sender_options(trust_store=store), pli_after=1.0)
        assert "pairing result=accepted code=redacted token=redacted" in share.sender.lines
        assert any(p.path == "/trust/issue" for p in rig.receiver.requests)
        # The receiver's picture loss indication came back as a keyframe request and a keyframe.
        # The producer stamps in whole milliseconds.
        assert any(t >= pli_time - 0.001 and line == "KEYFRAME"
                   for t, line in producer_inputs(share))
        assert report["keyframes_decoded"] >= 2
        # Codes and tokens never show.
        assert not any(send_rig.CODE in line or "pt-" in line or "tt-" in line
                       for line in share.sender.lines)

        paths_before = len(rig.receiver.requests)
        share, report, _ = share_and_check(rig, rig.sender_options(code=None, trust_store=store))
        paths = [r.path for r in rig.receiver.requests[paths_before:]]
        assert paths[0] == "/trust/pair" and "/pair" not in paths
        assert report["keyframes_decoded"] >= 1

    def test_a_share_that_ends_at_its_last_frame_sends_all_it_counts(rig):
        # Every frame a keyframe of about 590 kB at 5 fps, many times what leaves at once, and a
        # producer that leaves right after writing its last one: whatever of it still waits to
        # leave goes out before the stop notice, and every frame counted as sent is decoded.
        share = FramesStdinShare(
            rig.sender_options() + ["--width", "1280", "--height", "720", "--fps", "5",
                                    "--duration", "30"],
            ["--wait-ready", "--start-on-keyframe", "--frames", "20", "--fps", "5",
             "--keyint", "1", "--bitrate", "24000000", "--noise", "40"])
        assert share.finish(60) == 0, share.sender.lines
        summary = summary_fields(share.sender.line("webrtc_source_summary "))
        assert (summary["frames"], summary["skipped_until_keyframe"]) == ("20", "0")
        rig.media.wait_for(lambda s: s.decoded >= 20, 20)
        report = rig.media.settled().report()
        assert (report["rtp_frames"], report["frames_decoded"]) == (20, 20)

    def test_receiver_as_a_program(tmp_path):
        """The test receiver run as a program, as the demo runs it: a share, then its report
        on standard output when it is told to stop."""
        import json
        import os
        import signal
        import subprocess
        import sys

        from receiver.certs import CertFactory

        leaf = CertFactory(tmp_path).leaf("receiver", None, ["IP:127.0.0.1"])
        program = os.path.join(os.path.dirname(send_rig.__file__), "..", "receiver", "receiver.py")
        receiver = subprocess.Popen(
            [sys.executable, program, "--webrtc", "--pairing-code", send_rig.CODE,
             "--tls-chain", str(leaf.chain), "--tls-key", str(leaf.key)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(receiver.stdout.readline().split("port=")[1])
            share = FramesStdinShare(
                ["--destination", f"127.0.0.1:{port}", "--tls-leaf-sha256", leaf.sha256,
                 "--pairing-code", send_rig.CODE, "--width", "320", "--height", "240"],
                ["--wait-ready", "--seconds", "2", "--fps", "30"])
            assert share.finish(60) == 0, share.sender.lines
            sent = int(summary_fields(share.sender.line("webrtc_source_summary "))["frames"])
            receiver.send_signal(signal.SIGTERM)
            out, _ = receiver.communicate(timeout=30)
        finally:
            if receiver.poll() is None:
                receiver.kill()
        final = [json.loads(line) for line in out.splitlines() if '"final"' in line][-1]
        session = final["sessions"][-1]
        assert session["stopped"] and session["rtp_frames"] == sent, session
        assert sent - 1 <= session["frames_decoded"] <= sent
        assert session["sizes"] == [[320, 240]]
