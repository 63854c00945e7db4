"""The helper's capture handler over x264: the frame stream decodes to the letterboxed display
and to the browser tab's content without its window frame."""

import io
import os
import subprocess
from pathlib import Path

import av

from support.frame_stream import frames_of

TOOL = Path(os.environ.get("MYVORNEL_BUILD_DIR", "")) / "tools" / "helper_capture_stream"


def run(mode):
    result = subprocess.run([str(TOOL), mode], capture_output=True, timeout=120, check=False)
    assert result.returncode == 0, result.stderr.decode()
    frames = frames_of(result.stdout)
    assert frames and frames[0][1]
    annexb = b"".join(payload for _, _, payload in frames)
    with av.open(io.BytesIO(annexb), format="h264") as container:
        decoded = list(container.decode(video=0))
    assert len(decoded) == len(frames)
    return result.stderr.decode(), decoded[-1].to_ndarray(format="yuv420p")[:720]


def near(value, expected, tolerance=8):
    return abs(int(value) - expected) <= tolerance


BLACK, WHITE = 16, 235


def test_display_is_pillarboxed():
    err, luma = run("display")
    assert "native_encoder_summary capture_queue_max_depth=1 " in err
    # 1920x1200 into 1280x720: 1152x720 centred, black bars 64 pixels wide.
    for y in (10, 360, 710):
        assert near(luma[y, 30], BLACK) and near(luma[y, 1250], BLACK)
        assert near(luma[y, 100], WHITE) and near(luma[y, 640], WHITE)
        assert near(luma[y, 1180], WHITE)


def test_tab_is_cropped_to_its_content_then_letterboxed():
    _, luma = run("tab")
    # 1280x600 of content into 1280x720: black bars 60 rows high above and below; no red.
    for x in (20, 640, 1260):
        assert near(luma[20, x], BLACK) and near(luma[700, x], BLACK)
        for y in (80, 360, 640):
            assert near(luma[y, x], WHITE), (y, x, luma[y, x])
