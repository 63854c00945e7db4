"""An aiortc answerer for the engine's offer: decodes the H.264 it receives with PyAV (through
aiortc's decoder), reports frames, keyframes and sizes, sees data channels open and sends a
PLI on request.

As a script it speaks JSON lines: it reads {"offer": sdp} on standard input and writes
{"answer": sdp}; then it writes events ({"event": "frame", ...}, {"event": "channel", ...})
and obeys commands on standard input: "pli" sends a picture loss indication, "report" writes
{"event": "report", ...}, "quit" ends it.
"""
import asyncio
import json
import sys

import aioice.ice

# Gather on loopback only: the tests run in a network namespace that has nothing else.
aioice.ice.get_host_addresses = lambda *a, **k: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402


class Answerer:
    """One aiortc peer connection that answers an offer and counts what it decodes. `emit`
    receives each event as a dict (frames, channels, connection states)."""

    def __init__(self, emit=None):
        self.emit = emit or (lambda message: None)
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.frames = 0
        self.keyframes = 0
        self.sizes = set()
        self.channels = []
        self.receiver = None
        self._tasks = []

        @self.pc.on("track")
        def on_track(track):
            self.emit({"event": "track", "kind": track.kind})
            self._tasks.append(asyncio.ensure_future(self._consume(track)))

        @self.pc.on("datachannel")
        def on_datachannel(channel):
            self.channels.append(channel.label)
            self.emit({"event": "channel", "label": channel.label})

        @self.pc.on("connectionstatechange")
        def on_state():
            self.emit({"event": "state", "state": self.pc.connectionState})

    async def answer(self, offer_sdp):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        for transceiver in self.pc.getTransceivers():
            if transceiver.kind == "video":
                self.receiver = transceiver.receiver
        return self.pc.localDescription.sdp

    async def _consume(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            self.frames += 1
            self.keyframes += 1 if frame.key_frame else 0
            self.sizes.add((frame.width, frame.height))
            self.emit({"event": "frame", "index": self.frames - 1, "key": bool(frame.key_frame),
                       "width": frame.width, "height": frame.height})

    async def send_pli(self):
        # aiortc asks for a keyframe only on its own jitter-buffer trouble; a test asks on demand.
        ssrc = self.receiver._RTCRtpReceiver__remote_streams and next(
            iter(self.receiver._RTCRtpReceiver__remote_streams))
        await self.receiver._send_rtcp_pli(ssrc)

    def report(self):
        buffer = getattr(self.receiver, "_RTCRtpReceiver__jitter_buffer", None)
        held = buffer.complete_frames() if hasattr(buffer, "complete_frames") else 0
        return {"event": "report", "frames": self.frames, "keyframes": self.keyframes,
                "held": held, "sizes": sorted(list(s) for s in self.sizes),
                "channels": self.channels}

    async def close(self):
        for task in self._tasks:
            task.cancel()
        await self.pc.close()


# ---------------------------------------------------------------------------------------------
# The test receiver's media side: answers offers that arrive over the signaling API, decodes what
# comes, and measures capture-to-arrival times from the absolute-capture-time RTP extension.

import socket  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import aiortc.rtcrtpreceiver  # noqa: E402
from aiortc.jitterbuffer import JitterBuffer, JitterFrame  # noqa: E402
from aiortc.rtp import unpack_header_extensions  # noqa: E402
from aiortc.utils import uint16_add  # noqa: E402

ABS_CAPTURE_TIME_URI = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"
ABS_CAPTURE_TIME_ID = 5
NTP_UNIX_OFFSET = 2208988800


class _VideoJitterBuffer(JitterBuffer):
    # aiortc holds 128 video packets; one 1080p keyframe is more than that.
    def __init__(self, capacity, prefetch=0, is_video=False):
        super().__init__(4096 if is_video else capacity, prefetch, is_video)

    def add(self, packet):
        # A retransmission that comes again after its frame was passed on is stale, not a new
        # start of the stream: aiortc would empty the whole buffer, and lose the frames in it,
        # for one more than 100 sequence numbers old. The sender sends a packet again for every
        # request that names it, and a slow receiver names a missing one in many requests.
        if self._origin is not None:
            behind = uint16_add(self._origin, -packet.sequence_number)
            if 0 < behind < min(self.capacity, uint16_add(packet.sequence_number, -self._origin)):
                return False, None
        return super().add(packet)

    def _remove_frame(self, sequence_number):
        # aiortc hands a frame on only once the next frame's first packet is in, so a share's
        # last frame would never be decoded. A frame whose marker packet is in, with every
        # packet before it, is whole already.
        frame = super()._remove_frame(sequence_number)
        if frame is not None or self._prefetch:
            return frame
        packets = []
        for count in range(self.capacity):
            packet = self._packets[(self._origin + count) % self._capacity]
            if packet is None or (packets and packet.timestamp != packets[0].timestamp):
                return None
            packets.append(packet)
            if packet.marker:
                self.remove(count + 1)
                return JitterFrame(b"".join(p._data for p in packets), packets[0].timestamp)
        return None

    def complete_frames(self):
        """Whole frames still held here. aiortc passes on one frame per arriving packet, so the
        frames that a late retransmission completes at once wait for packets that may not come."""
        complete = 0
        for count in range(self.capacity if self._origin is not None else 0):
            packet = self._packets[(self._origin + count) % self._capacity]
            if packet is None:
                break
            complete += 1 if packet.marker else 0
        return complete


aiortc.rtcrtpreceiver.JitterBuffer = _VideoJitterBuffer

# callables(data: bytes, arrival: float) that see every datagram aioice receives; one that
# returns True keeps the datagram from aiortc
_taps = []
_original_datagram_received = aioice.ice.StunProtocol.datagram_received


def _tapped_datagram_received(self, data, addr):
    if not getattr(self, "_myvornel_buffer", False):
        # Room for bursts while a loaded machine keeps the event loop from reading.
        self._myvornel_buffer = True
        sock = self.transport.get_extra_info("socket") if self.transport else None
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
            except OSError:
                pass
    if _taps:
        arrival = time.time()
        swallowed = False
        for tap in list(_taps):
            swallowed = tap(data, arrival) or swallowed
        if swallowed:
            return None
    return _original_datagram_received(self, data, addr)


aioice.ice.StunProtocol.datagram_received = _tapped_datagram_received


def parse_rtp_header(data):
    """(payload type, sequence, timestamp, ssrc, {extension id: bytes}) of an RTP packet, or
    None for anything else (STUN, DTLS, RTCP). The header and its extensions are not encrypted
    by SRTP, so this works on the datagram as it arrives."""
    if len(data) < 12 or not 128 <= data[0] < 192:
        return None
    if 192 <= data[1] <= 223:  # RTCP
        return None
    csrcs = data[0] & 0x0F
    pos = 12 + 4 * csrcs
    extensions = {}
    if data[0] & 0x10:
        if len(data) < pos + 4:
            return None
        profile = int.from_bytes(data[pos:pos + 2], "big")
        length = int.from_bytes(data[pos + 2:pos + 4], "big") * 4
        try:
            extensions = dict(unpack_header_extensions(profile, data[pos + 4:pos + 4 + length]))
        except ValueError:
            return None
    return (data[1] & 0x7F, int.from_bytes(data[2:4], "big"), int.from_bytes(data[4:8], "big"),
            int.from_bytes(data[8:12], "big"), extensions)


def abs_capture_time_unix(value):
    """Seconds since the Unix epoch of an absolute-capture-time value (UQ32.32 NTP time)."""
    if len(value) < 8:
        return None
    return int.from_bytes(value[:8], "big") / 2**32 - NTP_UNIX_OFFSET


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def add_abs_capture_time(answer_sdp):
    """Accept the extension in the answer: aiortc does not know it, but we read it ourselves."""
    lines = answer_sdp.split("\r\n")
    out = []
    in_video = False
    for line in lines:
        if line.startswith("m="):
            if in_video:
                out.append(f"a=extmap:{ABS_CAPTURE_TIME_ID} {ABS_CAPTURE_TIME_URI}")
            in_video = line.startswith("m=video")
        out.append(line)
    if in_video:
        # the video section is the last: put the line before the trailing empty string
        out.insert(len(out) - 1 if out and out[-1] == "" else len(out),
                   f"a=extmap:{ABS_CAPTURE_TIME_ID} {ABS_CAPTURE_TIME_URI}")
    return "\r\n".join(out)


def strip_h264(answer_sdp):
    """An answer that accepts no H.264 format: VP8 in place of every video format."""
    out = []
    for line in answer_sdp.split("\r\n"):
        if line.startswith(("a=rtpmap:", "a=fmtp:", "a=rtcp-fb:")):
            continue
        if line.startswith("m=video"):
            out.append(" ".join(line.split(" ")[:3] + ["96"]))
            out.append("a=rtpmap:96 VP8/90000")
            continue
        out.append(line)
    return "\r\n".join(out)


class Session:
    """What one offered session brought: packets, frames, decoded pictures, timings."""

    def __init__(self, session_id, rtx_payload_types=()):
        self.id = session_id
        self.rtx_payload_types = set(rtx_payload_types)
        self.answerer = None
        self.state = "new"
        self.decoded = 0
        self.decoded_keyframes = 0
        self.sizes = set()
        self.rtp_packets = 0
        self.rtp_bytes = 0
        self.rtx_packets = 0
        self.frames = {}  # RTP timestamp -> [capture unix seconds or None, first, last arrival]
        self.order = []  # RTP timestamps in order of first arrival
        self.plis_sent = 0
        self.stopped = False
        self.first_packet = None
        self.last_packet = None

    def on_datagram(self, data, arrival):
        """Notes an RTP packet; False for anything else."""
        header = parse_rtp_header(data)
        if header is None:
            return False
        payload_type, _, timestamp, _, extensions = header
        self.rtp_packets += 1
        self.rtp_bytes += len(data)
        if self.first_packet is None:
            self.first_packet = arrival
        self.last_packet = arrival
        if payload_type in self.rtx_payload_types:
            # A repair keeps the original's RTP time: a frame lost on the way still counts.
            self.rtx_packets += 1
        frame = self.frames.get(timestamp)
        if frame is None:
            frame = self.frames[timestamp] = [None, arrival, arrival]
            self.order.append(timestamp)
        frame[2] = arrival
        if frame[0] is None and ABS_CAPTURE_TIME_ID in extensions:
            frame[0] = abs_capture_time_unix(extensions[ABS_CAPTURE_TIME_ID])
        return True

    def rtp_steps(self):
        """The differences between the RTP times of consecutive frames."""
        times = sorted(self.order)
        return sorted({(b - a) % 2**32 for a, b in zip(times, times[1:])})

    def latencies_ms(self):
        return [(f[2] - f[0]) * 1000.0 for f in (self.frames[t] for t in self.order)
                if f[0] is not None]

    def report(self):
        latencies = self.latencies_ms()
        return {
            "session_id": self.id, "state": self.state, "stopped": self.stopped,
            "frames_decoded": self.decoded, "keyframes_decoded": self.decoded_keyframes,
            "sizes": sorted(list(s) for s in self.sizes),
            "rtp_packets": self.rtp_packets, "rtp_bytes": self.rtp_bytes,
            "rtx_packets": self.rtx_packets, "rtp_frames": len(self.order),
            "rtp_steps": self.rtp_steps(),
            "frames_with_capture_time": len(latencies),
            "latency_ms_p50": percentile(latencies, 0.5),
            "latency_ms_p95": percentile(latencies, 0.95),
            "media_seconds": (self.last_packet - self.first_packet) if self.first_packet else 0.0,
            "plis_sent": self.plis_sent,
        }


class MediaReceiver:
    """Answers offers with aiortc on its own event loop thread (so the signaling server's
    threads can call it), one Session per offer.

    mode: "normal"; "no_h264" (the answer accepts no H.264); "never_connect" (a valid answer
    whose peer is closed at once); decode=False skips decoding; measure_only=True keeps the
    RTP packets from aiortc altogether once they are counted and timed (nothing is decoded and
    no receiver reports go back), so the arrival times are not held up by aiortc's work."""

    def __init__(self, emit=None, mode="normal", decode=True, measure_only=False):
        self.emit = emit or (lambda message: None)
        self.mode = mode
        self.decode = decode
        self.measure_only = measure_only
        self.sessions = []
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        _taps.append(self._on_datagram)

    def _on_datagram(self, data, arrival):
        # Packets may still be on their way through the event loop when the stop notice has
        # come in on another thread: they are counted all the same.
        session = self.current()
        if session is not None:
            return session.on_datagram(data, arrival) and self.measure_only
        return False

    # -- called from any thread --

    def answer(self, offer_sdp, session_id):
        return self._call(self._answer(offer_sdp, session_id), 20)

    def stop(self, session_id):
        for session in self.sessions:
            if session.id == session_id:
                session.stopped = True
                self.emit({"event": "stop", "session_id": session_id})

    def pli(self):
        session = self.current()
        if session is None or session.answerer is None:
            return False
        self._call(session.answerer.send_pli(), 5)
        session.plis_sent += 1
        self.emit({"event": "pli_sent", "session_id": session.id})
        return True

    def current(self):
        with self._lock:
            return self.sessions[-1] if self.sessions else None

    def wait_for(self, predicate, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            session = self.current()
            if session is not None and predicate(session):
                return session
            time.sleep(0.02)
        raise TimeoutError("the receiver did not get there; last: %s" % (
            self.current().report() if self.current() else None))

    def settled(self, timeout=20.0, quiet=0.3):
        """The current session once its stop notice came, no packet arrived for `quiet` seconds
        and the decoder has caught up with what arrived."""
        session = self.wait_for(lambda s: s.stopped, timeout)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if session.last_packet is None or time.time() - session.last_packet >= quiet:
                break
            time.sleep(0.05)
        # aiortc decodes on a thread of its own, behind the arrivals on a busy machine. One frame
        # may stay held behind a late repair (aiortc takes a frame per arriving packet), and a
        # frame lost for good ends the wait only at the time limit: all but one is enough here.
        while (self.decode and not self.measure_only and time.monotonic() < end
               and session.decoded < len(session.order) - 1):
            time.sleep(0.02)
        return session

    def reports(self):
        return [s.report() for s in self.sessions]

    def close(self):
        for session in self.sessions:
            if session.answerer is not None:
                try:
                    self._call(session.answerer.close(), 5)
                except Exception:  # noqa: BLE001 - closing what may already be gone
                    pass
        if self._on_datagram in _taps:
            _taps.remove(self._on_datagram)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)

    # -- on the loop --

    def _call(self, coroutine, timeout):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    async def _answer(self, offer_sdp, session_id):
        rtx = [int(line.split(":", 1)[1].split()[0]) for line in offer_sdp.split("\r\n")
               if line.startswith("a=rtpmap:") and " rtx/" in line]
        session = Session(session_id, rtx)
        with self._lock:
            self.sessions.append(session)

        def emit(message):
            if message.get("event") == "state":
                session.state = message["state"]
            elif message.get("event") == "frame":
                session.decoded += 1
                session.decoded_keyframes += 1 if message["key"] else 0
                session.sizes.add((message["width"], message["height"]))
                return
            self.emit(dict(message, session_id=session_id))

        answerer = Answerer(emit)
        if not self.decode:
            answerer._consume = self._discard
        session.answerer = answerer
        answer = await answerer.answer(offer_sdp)
        if self.mode == "no_h264":
            return strip_h264(answer)
        if self.mode == "never_connect":
            await answerer.close()
            session.answerer = None
        return add_abs_capture_time(answer)

    @staticmethod
    async def _discard(track):
        while True:
            try:
                await track.recv()
            except MediaStreamError:
                return


async def _main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    def emit(message):
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()

    answerer = Answerer(emit)
    offer = json.loads(await reader.readline())["offer"]
    emit({"answer": await answerer.answer(offer)})
    while True:
        line = (await reader.readline()).decode().strip()
        if line == "pli":
            await answerer.send_pli()
            emit({"event": "pli_sent"})
        elif line == "report":
            emit(answerer.report())
        elif line in ("quit", ""):
            break
    emit(answerer.report())
    await answerer.close()


# Last: the script needs the patches above as much as the in-process receiver does.
if __name__ == "__main__":
    asyncio.run(_main())
