"""The engine against a real WebRTC peer: aiortc answers the offer of tests/tools/rtc_driver,
decodes the H.264 that the engine sends, opens the data channel, asks for keyframes, and
repairs loss by NACK and RTX. Runs in a fresh network namespace with only loopback."""
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("MYVORNEL_BUILD_DIR", os.path.join(HERE, "..", "..", "build", "release"))
DRIVER = os.path.join(BUILD, "tools", "rtc_driver")
ANSWERER = os.path.join(HERE, "..", "receiver", "webrtc_answer.py")
IN_NAMESPACE = os.environ.get("MYVORNEL_RTC_NETNS") == "1"


if not IN_NAMESPACE:

    def test_in_fresh_network_namespace():
        if os.geteuid() != 0:
            pytest.skip("needs root for unshare -n")
        env = dict(os.environ, MYVORNEL_RTC_NETNS="1")
        result = subprocess.run(
            ["unshare", "-n", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
             os.path.abspath(__file__)],
            env=env, capture_output=True, text=True, timeout=500)
        print(result.stdout[-20000:])
        print(result.stderr[-5000:], file=sys.stderr)
        assert result.returncode == 0

else:

    @pytest.fixture(scope="module", autouse=True)
    def loopback():
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    class Lines:
        """A child's standard output as a queue of lines, read on a thread."""

        def __init__(self, process, name):
            self.process, self.name = process, name
            self.queue = queue.Queue()
            self.all = []
            threading.Thread(target=self._read, daemon=True).start()

        def _read(self):
            for line in self.process.stdout:
                self.all.append(line.rstrip("\n"))
                self.queue.put(line.rstrip("\n"))
            self.queue.put(None)

        def wait_for(self, predicate, timeout):
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                try:
                    line = self.queue.get(timeout=max(0.01, end - time.monotonic()))
                except queue.Empty:
                    break
                if line is None:
                    break
                if predicate(line):
                    return line
            raise AssertionError("%s: nothing matched; output:\n%s" % (self.name, "\n".join(self.all[-60:])))

    class Session:
        def __init__(self, *driver_args):
            self.driver = subprocess.Popen([DRIVER, *driver_args], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, text=True, bufsize=1)
            self.peer = subprocess.Popen([sys.executable, ANSWERER], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True, bufsize=1)
            self.driver_lines = Lines(self.driver, "driver")
            self.peer_lines = Lines(self.peer, "aiortc")
            offer = self.driver_lines.wait_for(lambda l: l.startswith("{"), 30)
            self.peer.stdin.write(offer + "\n")
            self.peer.stdin.flush()
            answer = self.peer_lines.wait_for(lambda l: l.startswith('{"answer"'), 30)
            self.driver.stdin.write(answer + "\n")
            self.driver.stdin.flush()

        def peer_command(self, command):
            self.peer.stdin.write(command + "\n")
            self.peer.stdin.flush()

        def peer_event(self, name, timeout=20, where=lambda e: True):
            line = self.peer_lines.wait_for(
                lambda l: l.startswith("{") and json.loads(l).get("event") == name
                and where(json.loads(l)), timeout)
            return json.loads(line)

        def driver_line(self, prefix, timeout=20):
            return self.driver_lines.wait_for(lambda l: l.startswith(prefix), timeout)

        def report(self):
            self.peer_command("report")
            return self.peer_event("report")

        def report_once_decoded(self, sent):
            """The peer's report once all `sent` frames are decoded or held whole in its jitter
            buffer; on a busy machine its decoder is still behind when the driver ends. A frame
            that never comes shows in the last report."""
            end = time.monotonic() + 20
            while True:
                report = self.report()
                if report["frames"] + report["held"] >= sent or time.monotonic() > end:
                    return report
                time.sleep(0.1)

        def close(self):
            for process in (self.driver, self.peer):
                if process.poll() is None:
                    process.kill()
                process.wait()

    @pytest.fixture
    def session_factory():
        sessions = []

        def make(*args):
            sessions.append(Session(*args))
            return sessions[-1]

        yield make
        for s in sessions:
            s.close()

    def fields(line):
        return dict(part.split("=", 1) for part in line.split()[1:] if "=" in part)

    def test_aiortc_decodes_every_frame_and_asks_for_keyframes(session_factory):
        s = session_factory("--frames", "90", "--fps", "30", "--linger-ms", "1500")
        s.driver_line("event=connected")
        assert "myvornel-control" in s.driver_line("event=channel_open")
        s.peer_event("channel", where=lambda e: e["label"] == "myvornel-control")
        s.peer_event("frame", where=lambda e: e["index"] >= 20)
        s.peer_command("pli")
        s.driver_line("event=keyframe_request mid=0")
        s.driver_line("event=peer_stats")
        sent = int(fields(s.driver_line("frames_done", 30))["sent"])
        summary = fields(s.driver_line("summary", 30))
        assert s.driver.wait(timeout=15) == 0
        report = s.report_once_decoded(sent)
        assert report["frames"] == sent
        # The first frame, and the one the PLI asked for.
        assert int(summary["keyframes"]) >= 2
        assert report["keyframes"] >= 2
        assert report["sizes"] == [[320, 240]]
        assert report["channels"] == ["myvornel-control"]
        assert summary["closed"] == "false"

    def test_lost_packets_are_repaired_by_retransmission(session_factory):
        s = session_factory("--frames", "60", "--fps", "30", "--drop-every", "6",
                            "--size", "640x360", "--linger-ms", "1500")
        s.driver_line("event=connected")
        sent = int(fields(s.driver_line("frames_done", 30))["sent"])
        stats = fields(s.driver_line("event=peer_stats", 10))
        summary = fields(s.driver_line("summary", 30))
        assert s.driver.wait(timeout=15) == 0
        assert int(summary["dropped"]) > 10
        assert int(stats["nacks"]) > 0 and int(stats["retransmitted"]) > 0
        report = s.report_once_decoded(sent)
        # A repair that comes after the packets of later frames completes them all at once, and
        # aiortc passes on one frame per arriving packet: at the end of the stream some stay held.
        assert report["frames"] + report["held"] == sent
        assert report["keyframes"] == 1  # nothing was lost for good, so no new keyframe

    def test_a_vanished_peer_becomes_closed(session_factory):
        s = session_factory("--frames", "100000", "--fps", "30", "--consent-interval-ms", "300",
                            "--consent-timeout-ms", "2000", "--max-seconds", "40")
        s.driver_line("event=connected")
        s.peer_event("frame", where=lambda e: e["index"] >= 5)
        # No goodbye: the peer stops answering, as a crashed or unplugged one would.
        s.peer.send_signal(signal.SIGKILL)
        stopped = time.monotonic()
        closed = s.driver_line("event=closed", 15)
        assert "consent" in closed
        assert time.monotonic() - stopped < 6
        assert fields(s.driver_line("summary", 10))["closed"] == "true"
        assert s.driver.wait(timeout=15) == 0

    def write_annexb(path, count):
        """Encodes a moving picture with PyAV's libx264 into a raw Annex B stream."""
        import fractions

        import av
        import numpy

        codec = av.CodecContext.create("libx264", "w")
        codec.width, codec.height, codec.pix_fmt = 320, 240, "yuv420p"
        codec.framerate = fractions.Fraction(30, 1)
        codec.time_base = fractions.Fraction(1, 30)
        codec.options = {"tune": "zerolatency", "profile": "baseline",
                         "x264-params": "keyint=10:repeat-headers=1"}
        with open(path, "wb") as out:
            for i in range(count):
                picture = numpy.zeros((240, 320, 3), numpy.uint8)
                picture[:, :, 0] = (numpy.arange(320) + i * 5) % 256
                picture[:, :, 1] = (numpy.arange(240)[:, None] + i * 3) % 256
                frame = av.VideoFrame.from_ndarray(picture, format="rgb24").reformat(format="yuv420p")
                frame.pts = i
                for packet in codec.encode(frame):
                    out.write(bytes(packet))
            for packet in codec.encode(None):
                out.write(bytes(packet))

    def test_frames_from_an_annexb_file(session_factory, tmp_path):
        path = str(tmp_path / "frames.h264")
        write_annexb(path, 30)
        s = session_factory("--annexb", path, "--linger-ms", "1000")
        s.driver_line("event=connected")
        sent = int(fields(s.driver_line("frames_done", 30))["sent"])
        summary = fields(s.driver_line("summary", 30))
        assert s.driver.wait(timeout=15) == 0
        assert sent == 30
        assert int(summary["keyframes"]) == 3  # keyint 10
        report = s.report_once_decoded(sent)
        assert report["frames"] == sent
        assert report["keyframes"] == 3
