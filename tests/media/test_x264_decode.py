"""The encoder's Annex B output decodes to the pictures that went in."""

import os
import subprocess
from pathlib import Path

import av
import pytest

TOOL = Path(os.environ.get("MYVORNEL_BUILD_DIR", "")) / "tools" / "x264_encode_pictures"


def encode(tmp_path, *args):
    out = tmp_path / "stream.h264"
    result = subprocess.run(
        [str(TOOL), "--out", str(out), *args],
        capture_output=True, text=True, timeout=300, check=False)
    assert result.returncode == 0, result.stderr
    lines = [dict(item.split("=") for item in line.split())
             for line in result.stdout.splitlines()]
    return out, lines


def decode(path):
    with av.open(str(path), format="h264") as container:
        profile = container.streams.video[0].codec_context.profile
        frames = list(container.decode(video=0))
    return profile, frames


def close_to(pixel, expected, tolerance=40):
    return all(abs(int(p) - e) <= tolerance for p, e in zip(pixel, expected))


@pytest.mark.parametrize("source,size", [
    ("1280x1024", "640x360"),   # pillarbox, odd left edge
    ("641x479", "320x240"),     # odd source, one black row below
])
def test_stream_decodes_with_size_colours_and_bars(tmp_path, source, size):
    frames_in = 40
    path, lines = encode(tmp_path, "--source", source, "--size", size,
                         "--frames", str(frames_in), "--keyframe-at", "7", "--fps", "30")
    width, height = (int(v) for v in size.split("x"))
    src_w, src_h = (int(v) for v in source.split("x"))

    assert [int(line["frame"]) for line in lines] == list(range(frames_in))
    assert [int(line["time"]) for line in lines] == [333333 * i for i in range(frames_in)]
    keyframes = [i for i, line in enumerate(lines) if line["keyframe"] == "1"]
    assert keyframes[:2] == [0, 7]

    profile, frames = decode(path)
    assert profile == "Constrained Baseline"
    assert len(frames) == frames_in
    assert [i for i, f in enumerate(frames) if f.key_frame] == keyframes
    for frame in frames:
        assert (frame.width, frame.height) == (width, height)

    # Where the content lands (centred, undistorted).
    if src_w * height > width * src_h:
        w, h = width, src_h * width // src_w
    else:
        w, h = src_w * height // src_h, height
    left, top = (width - w) // 2, (height - h) // 2
    picture = frames[-1].to_ndarray(format="rgb24")
    quarter_x, quarter_y = left + w // 4, top + h // 4
    assert close_to(picture[quarter_y, quarter_x], (255, 0, 0))
    assert close_to(picture[quarter_y, quarter_x + w // 2], (0, 255, 0))
    assert close_to(picture[quarter_y + h // 2, quarter_x], (0, 0, 255))
    assert close_to(picture[quarter_y + h // 2, quarter_x + w // 2], (255, 255, 255))
    if left > 4:
        assert close_to(picture[height // 2, left // 2], (0, 0, 0), 12)
        assert close_to(picture[height // 2, width - 1 - left // 2], (0, 0, 0), 12)
    if height - (top + h) > 0:
        # A one-row bar shares its chroma with the content row above it: its luma is black.
        luma = frames[-1].to_ndarray(format="yuv420p")[:height]
        assert abs(int(luma[height - 1, width // 4]) - 16) <= 6
