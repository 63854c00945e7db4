"""Our SDP offer goes through a real aiortc peer and its answer comes back through our parser."""
import json
import os
import socket
import subprocess

from rtc.aiortc_answerer import answer

TOOL = os.path.join(os.environ.get("MYVORNEL_BUILD_DIR", "build/release"), "tools", "rtc_sdp_tool")


def run_tool(*args, stdin=""):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, text=True, timeout=60)


def test_aiortc_accepts_offer_and_answer_parses():
    # A bound socket behind our candidate, so aiortc's checks land on a port we own.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.bind(("127.0.0.1", 0))
        offer = run_tool("offer", "127.0.0.1:%d" % sink.getsockname()[1])
        assert offer.returncode == 0, offer.stderr
        answer_sdp = answer(offer.stdout)

    parsed = run_tool("parse", stdin=answer_sdp)
    assert parsed.returncode == 0, parsed.stderr
    result = json.loads(parsed.stdout)

    assert result["setup"] == "active"
    assert result["fingerprint_algorithm"] == "sha-256"
    assert result["fingerprint_bytes"] == 32
    assert result["ice_ufrag"] and result["ice_pwd"]
    assert result["bundle"] == ["0", "1"]
    assert result["candidates"] and all(c.startswith("127.0.0.1:") for c in result["candidates"])

    video, application = result["media"]
    assert (video["kind"], video["mid"], video["direction"]) == ("video", "0", "recvonly")
    assert video["port"] != 0
    h264 = [f for f in video["formats"] if f["codec"].lower() == "h264"]
    assert h264 and h264[0]["pt"] == 108
    assert "packetization-mode=1" in h264[0]["fmtp"]
    assert "profile-level-id=42e01f" in h264[0]["fmtp"]
    assert "nack pli" in h264[0]["rtcp_fb"]
    assert any(f.get("apt") == 108 and f["pt"] == 109 for f in video["formats"])

    assert (application["kind"], application["mid"]) == ("application", "1")
    assert application["sctp_port"] == 5000
    assert application["max_message_size"] > 0


def test_parser_refuses_broken_answer():
    parsed = run_tool("parse", stdin="v=0\r\nm=video nine UDP/TLS/RTP/SAVPF 108\r\n")
    assert parsed.returncode == 1
    assert "malformed m= line" in parsed.stderr
