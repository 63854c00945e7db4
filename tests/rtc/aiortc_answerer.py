"""Answers an SDP offer with a real aiortc peer that gathers on loopback only."""
import asyncio

import aioice.ice

aioice.ice.get_host_addresses = lambda *a, **k: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402


async def _answer(offer_sdp: str) -> str:
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        return pc.localDescription.sdp
    finally:
        await pc.close()


def answer(offer_sdp: str) -> str:
    return asyncio.run(_answer(offer_sdp))


if __name__ == "__main__":
    import sys

    sys.stdout.write(answer(sys.stdin.read()))
