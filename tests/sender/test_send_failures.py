"""How a WebRTC send session fails or ends early, through `myvornel --frames-stdin` against the
test receiver. In a network namespace with only loopback."""

import socket
import struct
import subprocess
import time

import pytest

from receiver.receiver import Limits
from support import send_rig
from support.send_rig import FramesStdinShare, MediaRig, Run, summary_fields

if not send_rig.in_namespace():
    test_in_fresh_network_namespace = send_rig.namespace_test(__file__)
else:

    @pytest.fixture(scope="module", autouse=True)
    def loopback():
        send_rig.loopback_up()

    @pytest.fixture
    def make_rig(tmp_path):
        rigs = []

        def make(**options):
            rig = MediaRig(tmp_path / f"certs{len(rigs)}", **options)
            rigs.append(rig)
            return rig

        yield make
        for rig in rigs:
            rig.close()

    def offers(rig):
        return [r for r in rig.receiver.requests if r.path == "/offer"]

    def share(rig, *producer_arguments, **sender_options):
        arguments = rig.sender_options() + ["--width", "320", "--height", "240"]
        for name, value in sender_options.items():
            arguments += ["--" + name.replace("_", "-"), str(value)]
        return FramesStdinShare(arguments, ["--wait-ready", *producer_arguments])

    @pytest.mark.parametrize("fps", ["241", "1000"])
    def test_frame_rate_out_of_range_fails_before_any_socket(make_rig, fps):
        # Without receiver limits the asked rate is used as it is.
        rig = make_rig(limits=Limits(None, None, None, None))
        run = Run(rig.sender_options() + ["--frames-stdin", "--fps", fps],
                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        assert run.finish(30) == 1
        assert run.error() == "fps must be between 1 and 240"
        assert offers(rig) == []
        assert run.line("session_stop ") is None

    def test_frame_rate_at_the_top_of_the_range_is_accepted(make_rig):
        rig = make_rig(limits=Limits(None, None, None, None))
        run = Run(rig.sender_options() + ["--frames-stdin", "--fps", "240"],
                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        assert run.finish(30) == 0, run.lines
        assert len(offers(rig)) == 1

    def test_answer_without_session_id(make_rig):
        holder = {}

        def answer_without_id(sdp, session):
            return 200, {"sdp": holder["rig"].media.answer(sdp, session)}

        rig = holder["rig"] = make_rig(offer_handler=answer_without_id)
        running = share(rig, "--seconds", "2")
        assert running.finish(60) == 0, running.sender.lines
        run = running.sender
        assert run.line("session_stop ") == "session_stop sent=false error=no_session_id"
        assert int(summary_fields(run.line("webrtc_source_summary "))["frames"]) > 0
        assert not any(r.path == "/stop" for r in rig.receiver.requests)

    def test_answer_with_an_altered_fingerprint_ends_with_the_engine_reason(make_rig):
        # The receiver's certificate then fails the handshake: the share ends with the engine's
        # reason instead of waiting out the connect deadline.
        holder = {}

        def altered_fingerprint(sdp, session):
            def alter(line):
                if not line.startswith("a=fingerprint:"):
                    return line
                first = line.index(" ") + 1
                flipped = "00" if line[first:first + 2] != "00" else "11"
                return line[:first] + flipped + line[first + 2:]

            answer = holder["rig"].media.answer(sdp, session)
            return "\r\n".join(alter(line) for line in answer.split("\r\n"))

        rig = holder["rig"] = make_rig(offer_handler=altered_fingerprint)
        started = time.monotonic()
        running = share(rig, "--seconds", "30")
        assert running.finish(60) == 1
        run = running.sender
        assert run.error() == "DTLS peer certificate does not match the fingerprint of its answer"
        assert time.monotonic() - started < 9
        assert run.line("session_stop ") == "session_stop sent=true status=200"
        assert run.line("webrtc_source_summary ") is None
        assert run.line("webrtc_source state=active") is None

    def test_receiver_that_never_connects(make_rig):
        rig = make_rig(mode="never_connect")
        started = time.monotonic()
        running = share(rig, "--seconds", "30")
        assert running.finish(60) == 1
        run = running.sender
        assert run.error() == "media connection not established within 10 s"
        assert 9 <= time.monotonic() - started < 30
        assert run.line("session_stop ") == "session_stop sent=true status=200"
        assert run.line("webrtc_source_summary ") is None
        assert run.line("webrtc_source state=active") is None

    def test_frames_that_end_before_the_connection(make_rig):
        rig = make_rig()
        run = Run(rig.sender_options() + ["--frames-stdin"], stdin=subprocess.DEVNULL,
                  stdout=subprocess.DEVNULL)
        assert run.finish(30) == 0, run.lines
        assert run.line("session_stop ") == "session_stop sent=true status=200"
        summary = summary_fields(run.line("webrtc_source_summary "))
        assert (summary["frames"], summary["skipped_until_keyframe"]) == ("0", "0")

    def frame_header(length):
        return b"QVRN2641" + struct.pack("<IQI", length, 1_700_000_000_000_000_000, 1)

    @pytest.mark.parametrize("stream, error", [
        (b"NOTMAGIC" + bytes(40), "invalid encoder frame magic"),
        (frame_header(0) + bytes(40), "invalid encoder frame size"),
        (frame_header(16777217) + bytes(40), "invalid encoder frame size"),
        # The largest size is allowed; the stream then ends inside the payload.
        (frame_header(16777216) + bytes(40), "failed to fill whole buffer"),
        (frame_header(100) + bytes(50), "failed to fill whole buffer"),
    ], ids=["magic", "size_0", "size_over_16_MiB", "size_16_MiB_cut", "cut_in_payload"])
    def test_broken_frame_stream_fails_the_run_after_the_session(make_rig, stream, error):
        rig = make_rig()
        process = subprocess.run(
            [send_rig.SENDER, *rig.sender_options(), "--frames-stdin", "--width", "64",
             "--height", "48"],
            input=stream, capture_output=True, timeout=30)
        lines = process.stderr.decode().splitlines()
        assert process.returncode == 1
        # Once the session connects it may ask for a keyframe before the reader meets the fault.
        ready = b"READY 64 48 baseline\n"
        assert process.stdout.startswith(ready), process.stdout
        rest = process.stdout[len(ready):]
        assert rest == b"KEYFRAME\n" * (len(rest) // len(b"KEYFRAME\n")), process.stdout
        assert "encoder_protocol_error reason=" + error.replace(" ", "_") in lines
        assert lines[-1] == "error: " + error
        assert any(line.startswith("webrtc_source_summary ") for line in lines)

    def test_failed_keyframe_request_ends_the_session(make_rig):
        # The producer stops reading after the ready line: the first "KEYFRAME" cannot be
        # written, which ends the session with the write's error after the stop notice.
        rig = make_rig()
        running = share(rig, "--seconds", "10", "--close-input-after-ready")
        assert running.finish(60) == 1
        run = running.sender
        assert run.error() == "Broken pipe"
        assert run.line("webrtc_source state=active") is not None
        assert run.line("session_stop ") == "session_stop sent=true status=200"
        assert run.line("webrtc_source_summary ") is None

    def test_answer_without_h264(make_rig):
        rig = make_rig(mode="no_h264")
        running = share(rig, "--seconds", "10")
        assert running.finish(60) == 1
        run = running.sender
        assert run.error() == "H.264 was not negotiated"
        assert run.line("session_stop ") == "session_stop sent=true status=200"
        assert run.line("webrtc_source_summary ") is None

    def test_stray_datagrams_do_not_end_the_share(make_rig):
        rig = make_rig()
        running = share(rig, "--seconds", "3")
        running.sender.wait_for_line("webrtc_source state=active", 30)
        offer = offers(rig)[0].json()["sdp"]
        port = next(int(line.split()[5]) for line in offer.split("\r\n")
                    if line.startswith("a=candidate:"))
        junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for payload in (b"\xff" * 40, b"\x00\x01", b"\x80" * 3, b"\x16" * 30):
            junk.sendto(payload, ("127.0.0.1", port))
        junk.close()
        assert running.finish(60) == 0, running.sender.lines
        assert int(summary_fields(running.sender.line("webrtc_source_summary "))["frames"]) > 30
