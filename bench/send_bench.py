#!/usr/bin/python3
"""Whole-program figures of the send path: the sender's CPU seconds per Mbit sent and the
capture-to-arrival latency (p50, p95; to a frame's first and to its last datagram) at 1920x1080,
60 fps, about 20 Mbit/s, next to aiortc sending the same stream (the same producer, the same
receiver) in the same run.

    bench/send_bench.py [--seconds 10] [--width 1920] [--height 1080] [--fps 60]
                        [--bitrate 20000000] [--build build/release] [--stamp-after-encode]
                        [--content grain|screen|scroll] [--keyframe-seconds 1]
                        [--receiver aiortc|chromium]

With --stamp-after-encode the capture time is taken when the producer hands the encoded frame
over, so the latencies are the sender's own (pick-up, packetising, sending) without the encoder's.

With --receiver chromium, headless Chromium answers instead (bench/chromium_receiver.py) and
only our sender runs: the figures are then what Chromium decoded of what went on the wire, its
losses and jitter buffer, and the datagrams the namespace's UDP dropped for a full socket buffer.
Chromium's receive buffer is held to a stock kernel's limit (--receiver-rmem-max). How fast it
drains its socket depends on the machine; --receiver-read-us (CPU time per datagram read) and
--receiver-cpu (a CPU quota per period) stand in for a slower one.

Runs itself in a fresh network namespace with only loopback (root, or an unprivileged user
namespace). Both senders take the encoder frame stream on their standard input from
tests/tools/frame_producer, which starts at the first keyframe request, so no frame waits while
the session connects. CPU is the sender process's user+system time between the receiver's first
RTP packet and the producer's last frame; Mbit is what arrived over RTP. The receiver is the
test receiver (aiortc) in this process; its own load is the same for both senders.
"""
import argparse
import asyncio
import fractions
import json
import os
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
CODE = "424242"
MAGIC = b"QVRN2641"


def options(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1080)
    parser.add_argument("--fps", type=int, default=60)
    parser.add_argument("--bitrate", type=int, default=20_000_000)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--stamp-after-encode", action="store_true",
                        help="stamp frames when the producer hands them over, not before encoding")
    parser.add_argument("--content", choices=("grain", "screen", "scroll"), default="grain",
                        help="grain: every picture changes; screen: a still picture with a "
                             "moving band, whose keyframes are many times its other frames; "
                             "scroll: a busy page scrolling slowly, giant keyframes and small "
                             "frames between them")
    parser.add_argument("--keyframe-seconds", type=float, default=1,
                        help="the encoder's keyframe interval")
    parser.add_argument("--receiver", choices=("aiortc", "chromium"), default="aiortc")
    parser.add_argument("--receiver-rmem-max", type=int, default=212992,
                        help="Chromium's receive buffer requests are capped here, as a stock "
                             "kernel's net.core.rmem_max does; 0 for this machine's own limit")
    parser.add_argument("--receiver-read-us", type=float,
                        help="every datagram Chromium reads costs it this much CPU time: a "
                             "receiver on a slower machine, which drains its socket more slowly")
    parser.add_argument("--receiver-cpu", type=float,
                        help="Chromium may use this share of one CPU per period (a cgroup "
                             "quota): a slow receiver host that now and then stops reading its "
                             "socket")
    parser.add_argument("--receiver-cpu-period-ms", type=float, default=100)
    parser.add_argument("--verbose", action="store_true", help="print every receiver figure")
    parser.add_argument("--aiortc-sender", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--capture-log", help=argparse.SUPPRESS)
    return parser.parse_args(argv)


# ---- aiortc as the sender (a child process of the bench) ----

def post(port, path, body):
    import http.client
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
    connection.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    reply = connection.getresponse()
    data = reply.read()
    connection.close()
    return reply.status, json.loads(data) if data else None


async def aiortc_send(o):
    import aioice.ice
    aioice.ice.get_host_addresses = lambda *a, **k: ["127.0.0.1"]
    import av
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
    from aiortc.mediastreams import MediaStreamError, MediaStreamTrack

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=64 * 1024 * 1024)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin.buffer)
    captures = open(o.capture_log, "w")
    step = 90000 // o.fps

    class FrameStream(MediaStreamTrack):
        kind = "video"

        def __init__(self):
            super().__init__()
            self.index = 0

        async def recv(self):
            try:
                header = await reader.readexactly(24)
                magic, length, capture_ns, _flags = struct.unpack("<8sIQI", header)
                payload = await reader.readexactly(length)
            except asyncio.IncompleteReadError:
                self.stop()
                raise MediaStreamError
            assert magic == MAGIC
            captures.write(f"{capture_ns / 1e9:.6f}\n")
            packet = av.Packet(payload)
            packet.pts = self.index * step
            packet.time_base = fractions.Fraction(1, 90000)
            self.index += 1
            return packet

    status, grant = post(o.port, "/pair", {"code": CODE})
    assert status == 200, grant
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    track = FrameStream()
    transceiver = pc.addTransceiver(track, direction="sendonly")
    transceiver.setCodecPreferences([
        c for c in RTCRtpSender.getCapabilities("video").codecs
        if c.mimeType == "video/H264" and "42e01f" in c.parameters.get("profile-level-id", "")
        and c.parameters.get("packetization-mode") == "1"])
    connected = asyncio.Event()
    ended = asyncio.Event()

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState == "connected":
            connected.set()

    @track.on("ended")
    def on_ended():
        ended.set()

    await pc.setLocalDescription(await pc.createOffer())
    status, answer = post(o.port, "/offer", {"type": "offer", "sdp": pc.localDescription.sdp,
                                             "pairing_token": grant["token"]})
    assert status == 200, answer
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
    await asyncio.wait_for(connected.wait(), 20)
    sys.stdout.write("KEYFRAME\n")  # the producer starts now
    sys.stdout.flush()
    await ended.wait()
    await asyncio.sleep(0.3)
    captures.close()
    post(o.port, "/stop", {"session_id": answer.get("session_id")})
    await pc.close()


# ---- the bench ----

class WireTap:
    """Every RTP packet that reaches the loopback interface, stamped by the kernel as it
    arrives, so the figures do not depend on how fast the receiver's Python keeps up. RTP
    flows only from the sender here; the receiver sends RTCP and STUN."""

    SO_TIMESTAMPNS = 35
    SO_RCVBUFFORCE = 33
    ETH_P_IP = 0x0800
    PACKET_HOST = 0

    def __init__(self):
        import socket as sockets
        self.socket = sockets.socket(sockets.AF_PACKET, sockets.SOCK_DGRAM,
                                     sockets.htons(self.ETH_P_IP))
        self.socket.setsockopt(sockets.SOL_SOCKET, self.SO_TIMESTAMPNS, 1)
        try:
            self.socket.setsockopt(sockets.SOL_SOCKET, self.SO_RCVBUFFORCE, 64 << 20)
        except OSError:
            self.socket.setsockopt(sockets.SOL_SOCKET, sockets.SO_RCVBUF, 64 << 20)
        self.socket.bind(("lo", self.ETH_P_IP))
        self.socket.settimeout(0.2)
        self.session = None
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data, ancillary, _, address = self.socket.recvmsg(65536, 64)
            except (TimeoutError, OSError):
                continue
            if address[2] != self.PACKET_HOST or len(data) < 28 or data[9] != 17:
                continue
            arrival = None
            for level, kind, value in ancillary:
                if kind == self.SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", value[:16])
                    arrival = seconds + nanoseconds / 1e9
            session = self.session
            if session is not None and arrival is not None:
                header = (data[0] & 0x0F) * 4
                session.on_datagram(data[header + 8:], arrival)

    def close(self):
        self.running = False
        self.thread.join(2)
        self.socket.close()

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_one(name, command, producer_args, tap, session):
    to_producer_r, to_producer_w = os.pipe()
    to_sender_r, to_sender_w = os.pipe()
    producer = subprocess.Popen(producer_args, stdin=to_producer_r, stdout=to_sender_w,
                                stderr=subprocess.PIPE, text=True)
    errors = tempfile.TemporaryFile("w+")
    tap.session = session
    sender = subprocess.Popen(command, stdin=to_sender_r, stdout=to_producer_w, stderr=errors)
    for fd in (to_producer_r, to_producer_w, to_sender_r, to_sender_w):
        os.close(fd)
    start_cpu = None
    deadline = time.monotonic() + 120
    while producer.poll() is None and time.monotonic() < deadline:
        if start_cpu is None and session.first_packet is not None:
            start_cpu = cpu_seconds(sender.pid)
        time.sleep(0.005)
    # Looked at without reaping it: wait4 below takes its exit status and whole-life usage.
    exited = os.waitid(os.P_PID, sender.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    end_cpu = cpu_seconds(sender.pid) if exited is None else None
    _, status, usage = os.wait4(sender.pid, 0)
    sender.returncode = os.waitstatus_to_exitcode(status)
    producer.wait(30)
    total_cpu = usage.ru_utime + usage.ru_stime
    if end_cpu is None:  # already gone: its whole life is the best figure left
        end_cpu = total_cpu
    errors.seek(0)
    time.sleep(0.5)
    tap.session = None
    return {"name": name, "exit": sender.returncode, "session": session,
            "cpu_streaming": end_cpu - (start_cpu or 0.0), "cpu_total": total_cpu,
            "stderr": errors.read()}


def latencies(session, capture_log=None, arrival=2):
    """Capture to a frame's last (arrival=2) or first (arrival=1) datagram on the wire, in ms."""
    if capture_log is None:
        return [(f[arrival] - f[0]) * 1000.0 for f in (session.frames[t] for t in session.order)
                if f[0] is not None]
    captures = [float(line) for line in open(capture_log)]
    return [(session.frames[t][arrival] - c) * 1000.0 for t, c in zip(session.order, captures)]


def producer_command(o):
    return [os.path.join(o.build, "tools", "frame_producer"), "--wait-ready",
            "--start-on-keyframe", "--width", str(o.width), "--height", str(o.height),
            "--fps", str(o.fps), "--bitrate", str(o.bitrate),
            "--keyint", str(max(1, round(o.fps * o.keyframe_seconds))),
            "--noise", "40", "--seconds", str(o.seconds),
            *(["--stamp-after-encode"] if o.stamp_after_encode else []),
            *(["--vbv-frames", str(o.fps)] if o.content != "grain" else []),
            *(["--moving-rows", "64"] if o.content == "screen" else []),
            *(["--scroll-rows", "2"] if o.content == "scroll" else [])]


def run_ours(o, receiver, leaf, tap, session):
    run = run_one("myvornel", [
        os.path.join(o.build, "bin", "myvornel"), "--frames-stdin",
        "--destination", receiver.address, "--tls-leaf-sha256", leaf.sha256,
        "--pairing-code", CODE, "--width", str(o.width), "--height", str(o.height),
        "--fps", str(o.fps), "--bitrate", str(o.bitrate),
        "--duration", str(int(o.seconds) + 30)], producer_command(o), tap, session)
    run["latencies"] = latencies(run["session"])
    run["first_latencies"] = latencies(run["session"], arrival=1)
    return run


def bench_chromium(o):
    from chromium_receiver import ChromiumReceiver, udp_receive_buffer_errors
    from receiver.certs import CertFactory
    from receiver.receiver import Limits, Receiver
    from receiver.webrtc_answer import Session, percentile

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp()
    chromium = ChromiumReceiver(rmem_max=o.receiver_rmem_max, read_cost_us=o.receiver_read_us,
                                cpu_share=o.receiver_cpu,
                                cpu_period_ms=o.receiver_cpu_period_ms).start()
    try:
        leaf = CertFactory(work).leaf("receiver", None, ["IP:127.0.0.1"])
        tap = WireTap()
        receiver = Receiver(tls_chain=leaf.chain, tls_key=leaf.key, pairing_code=CODE,
                            limits=Limits(o.width, o.height, o.fps, ["42e01f"]),
                            offer_handler=chromium.answer).start()
        dropped_before = udp_receive_buffer_errors()
        run = run_ours(o, receiver, leaf, tap, Session("myvornel", rtx_payload_types=(109,)))
        stats = chromium.stats()
        dropped = udp_receive_buffer_errors() - dropped_before
        receiver.stop()
        tap.close()

        s = run["session"]
        sent = len(s.order)
        decoded = stats.get("framesDecoded", 0)
        emitted = stats.get("jitterBufferEmittedCount") or 0
        buffer_ms = 1000 * stats.get("jitterBufferDelay", 0) / emitted if emitted else None
        p50 = percentile(run["latencies"], 0.5)
        p95 = percentile(run["latencies"], 0.95)
        first50 = percentile(run["first_latencies"], 0.5)
        # How long the largest frames took on the wire, first datagram to last.
        spreads = sorted((f[2] - f[1]) * 1000 for f in s.frames.values())
        spread_max = spreads[-1] if spreads else None
        print(f"send_bench receiver=chromium size={o.width}x{o.height} fps={o.fps} "
              f"bitrate={o.bitrate} seconds={o.seconds:g} content={o.content} "
              f"keyframe_seconds={o.keyframe_seconds:g} build={o.build} "
              f"receiver_rmem_max={o.receiver_rmem_max or 'machine'}")
        print(f"exit={run['exit']} frames_on_wire={sent} frames_received="
              f"{stats.get('framesReceived')} frames_decoded={decoded} "
              f"decoded_share={decoded / sent if sent else 0:.3f} "
              f"keyframes_decoded={stats.get('keyFramesDecoded')} "
              f"packets_received={stats.get('packetsReceived')} "
              f"packets_lost={stats.get('packetsLost')} nacks={stats.get('nackCount')} "
              f"plis={stats.get('pliCount')} firs={stats.get('firCount')} "
              f"rtx_on_wire={s.rtx_packets} rcvbuf_errors={dropped} "
              f"jitter_buffer_ms={buffer_ms if buffer_ms is None else round(buffer_ms, 1)} "
              f"freezes={stats.get('freezeCount')} "
              f"latency_ms_p50={p50 if p50 is None else round(p50, 2)} "
              f"latency_ms_p95={p95 if p95 is None else round(p95, 2)} "
              f"first_datagram_ms_p50={first50 if first50 is None else round(first50, 2)} "
              f"frame_spread_ms_max={spread_max if spread_max is None else round(spread_max, 1)}")
        if o.verbose:
            print(json.dumps(stats, indent=1, sort_keys=True))
        if run["exit"] != 0:
            print(run["stderr"][-3000:], file=sys.stderr)
    finally:
        chromium.close()
        shutil.rmtree(work, ignore_errors=True)


def bench(o):
    from receiver.certs import CertFactory
    from receiver.receiver import Limits, Receiver
    from receiver.webrtc_answer import MediaReceiver, Session, percentile

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp()
    try:
        leaf = CertFactory(work).leaf("receiver", None, ["IP:127.0.0.1"])
        media = MediaReceiver(measure_only=True)
        tap = WireTap()
        receiver = Receiver(tls_chain=leaf.chain, tls_key=leaf.key, pairing_code=CODE,
                            limits=Limits(o.width, o.height, o.fps, ["42e01f"]),
                            offer_handler=media.answer, stop_handler=media.stop).start()
        producer = producer_command(o)
        ours = run_ours(o, receiver, leaf, tap, Session("myvornel"))
        capture_log = os.path.join(work, "captures")
        # aiortc's sender writes no ready line: the producer is told the size instead.
        theirs = run_one("aiortc", [
            sys.executable, os.path.abspath(__file__), "--aiortc-sender",
            "--port", str(receiver.port), "--capture-log", capture_log, "--fps", str(o.fps)],
            [p for p in producer if p != "--wait-ready"], tap, Session("aiortc"))
        theirs["latencies"] = latencies(theirs["session"], capture_log)
        theirs["first_latencies"] = latencies(theirs["session"], capture_log, arrival=1)
        receiver.stop()
        media.close()
        tap.close()

        print(f"send_bench size={o.width}x{o.height} fps={o.fps} bitrate={o.bitrate} "
              f"seconds={o.seconds:g} cores={os.cpu_count()}")
        rows = []
        for run in (ours, theirs):
            s = run["session"]
            mbit = s.rtp_bytes * 8 / 1e6
            per_mbit = run["cpu_streaming"] / mbit if mbit else float("nan")
            rows.append(per_mbit)
            p50 = percentile(run["latencies"], 0.5)
            p95 = percentile(run["latencies"], 0.95)
            first50 = percentile(run["first_latencies"], 0.5)
            first95 = percentile(run["first_latencies"], 0.95)
            spread = percentile([(f[2] - f[1]) * 1000 for f in s.frames.values()], 0.5)
            rate = mbit / s_media if (s_media := (s.last_packet or 0) - (s.first_packet or 0)) else 0
            print(f"sender={run['name']} exit={run['exit']} frames={len(s.order)} "
                  f"mbit={mbit:.1f} mbit_per_s={rate:.1f} cpu_s={run['cpu_streaming']:.2f} "
                  f"cpu_s_total={run['cpu_total']:.2f} cpu_s_per_mbit={per_mbit:.5f} "
                  f"latency_ms_p50={p50 if p50 is None else round(p50, 2)} "
                  f"latency_ms_p95={p95 if p95 is None else round(p95, 2)} "
                  f"first_datagram_ms_p50={first50 if first50 is None else round(first50, 2)} "
                  f"first_datagram_ms_p95={first95 if first95 is None else round(first95, 2)} "
                  f"frame_spread_ms_p50={spread if spread is None else round(spread, 2)}")
            if run["exit"] != 0:
                print(run["stderr"][-3000:], file=sys.stderr)
        print(f"cpu_per_mbit_ratio myvornel/aiortc={rows[0] / rows[1]:.3f} (goal: at most 0.2)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    o = options()
    if o.aiortc_sender:
        asyncio.run(aiortc_send(o))
        return 0
    if os.environ.get("MYVORNEL_BENCH_NETNS") != "1":
        env = dict(os.environ, MYVORNEL_BENCH_NETNS="1")
        unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        return subprocess.run([*unshare, sys.executable, *sys.argv], env=env).returncode
    if o.receiver == "chromium":
        sys.path.insert(0, HERE)
        bench_chromium(o)
    else:
        bench(o)
    return 0


if __name__ == "__main__":
    sys.exit(main())
