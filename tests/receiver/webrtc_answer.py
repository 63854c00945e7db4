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
    def __init__(self, emit):
        self.emit = emit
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
        return {"event": "report", "frames": self.frames, "keyframes": self.keyframes,
                "sizes": sorted(list(s) for s in self.sizes), "channels": self.channels}

    async def close(self):
        for task in self._tasks:
            task.cancel()
        await self.pc.close()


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


if __name__ == "__main__":
    asyncio.run(_main())
