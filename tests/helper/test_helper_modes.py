"""The capture helper's modes, listing and choice of what to capture, run as a program under an
Xvfb of each test's own."""

import contextlib
import json
import os
import subprocess
import sys
import time

import pytest

from support.xvfb import Xvfb

HELPER = os.path.join(os.environ["MYVORNEL_BIN_DIR"], "myvornel-wgc-encoder")
TOOL = os.path.join(os.environ["MYVORNEL_BUILD_DIR"], "tools", "x11_test_window")
PROBE_LINE = ("capture_encoder encoder=media_foundation capture=windows_graphics_capture "
              "hardware=true software_fallback=false zero_copy=true async_mft=true "
              "low_latency=true b_frames=false\n")
MARKER = "tab-marker-0123456789-abcdef"


def helper(args, env, timeout=60):
    return subprocess.run([HELPER, *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def text(stream):
    return stream.decode("utf-8")


def env_without_display():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    return env


def assert_capture_started(result):
    """The item was found, captured for its duration and encoded onto standard output."""
    stderr = text(result.stderr)
    assert result.returncode == 0, stderr
    assert stderr.startswith("capture_border hidden=false\n"), stderr
    assert result.stdout.startswith(b"QVRN2641")
    summary = [line for line in stderr.splitlines()
               if line.startswith("native_encoder_summary ")]
    assert len(summary) == 1, stderr
    assert " captured_frames=0 " not in summary[0]


def assert_refused(result, message):
    assert result.returncode == 1
    assert text(result.stderr).endswith("error: " + message + "\n"), text(result.stderr)
    assert "capture_window found=true" not in text(result.stderr)


class ToolWindow:
    """A window of another process, from the x11_test_window tool."""

    def __init__(self, xvfb, *args):
        self.process = subprocess.Popen([TOOL, *args], env=xvfb.env(), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line.startswith("ready "), line
        self.id = int(line.split()[1])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


@contextlib.contextmanager
def windows(xvfb, *specs):
    opened = []
    try:
        for spec in specs:
            opened.append(ToolWindow(xvfb, *spec))
        yield opened
    finally:
        for window in opened:
            window.close()


def test_listing_shows_the_display_and_the_windows_of_other_programs():
    title = 'say "hi" \u2014 \u00e9t\u00e9 \U0001F600'
    specs = [
        ("--title", title, "--size", "300x200"),
        ("--title", "", "--size", "200x100"),
        ("--title", "narrow", "--size", "119x600"),
        ("--title", "flat", "--size", "600x79"),
        ("--title", "smallest", "--size", "120x80"),
        ("--title", "palette", "--size", "300x200", "--tool"),
    ]
    with Xvfb(800, 600) as xvfb, windows(xvfb, *specs) as opened:
        result = helper(["--list-sources"], xvfb.env())
        assert result.returncode == 0, text(result.stderr)
        assert result.stderr == b""
        out = text(result.stdout)
        assert out.endswith("}\n") and out.count("\n") == 1
        listing = json.loads(out)
        # Compact, with the members of every object in name order.
        assert out == json.dumps(listing, separators=(",", ":"), sort_keys=True,
                                 ensure_ascii=False) + "\n"
        assert listing["displays"] == [{"id": 1, "name": "\u00c9cran 1", "width": 800,
                                        "height": 600}]
        expected = [(opened[0], title), (opened[1], ""), (opened[4], "smallest")]
        assert listing["windows"] == [
            {"id": window.id, "app": "x11_test_window", "title": title, "thumbnail": None}
            for window, title in expected]


def test_list_sources_runs_where_it_is_met():
    with Xvfb(640, 480) as xvfb:
        for args in (["--list-sources", "--bogus"], ["--width", "0", "--list-sources"]):
            result = helper(args, xvfb.env())
            assert result.returncode == 0, args
            assert json.loads(result.stdout)["displays"][0]["id"] == 1
        before = helper(["--bogus", "--list-sources"], xvfb.env())
        assert before.returncode == 1
        assert before.stdout == b""
        assert text(before.stderr) == "error: unknown argument: --bogus\n"


def test_listing_without_an_x_server_fails_with_nothing_on_standard_output():
    result = helper(["--list-sources"], env_without_display())
    assert result.returncode == 1
    assert result.stdout == b""
    lines = text(result.stderr).splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: Windows API error: ")


def test_probe_is_chosen_by_a_lone_argument_and_needs_no_x_server():
    for arg in ("--preflight", "--request-permission"):
        result = helper([arg], env_without_display())
        assert result.returncode == 0, text(result.stderr)
        assert result.stdout == b""
        assert text(result.stderr).endswith(PROBE_LINE)
        assert "capture_border" not in text(result.stderr)
    extra = helper(["--preflight", "--width", "640"], env_without_display())
    assert_refused(extra, "unknown argument: --preflight")


@pytest.mark.parametrize("args, message", [
    (["--source", "window"],
     "Windows helper supports --source screen, or --source window with --window-title or "
     "--window-id"),
    (["--source", "window", "--window-title", MARKER],
     "--source window requires --content-width and --content-height"),
    (["--fps", "0"], "dimensions, fps, bitrate and duration must be greater than zero"),
    (["--width"], "--width requires a value"),
    (["--unknown"], "unknown argument: --unknown"),
])
def test_command_line_refusals(args, message):
    result = helper(args, env_without_display())
    assert result.returncode == 1
    assert text(result.stderr) == "error: " + message + "\n"


def title_args(marker):
    return ["--source", "window", "--window-title", marker, "--content-width", "300",
            "--content-height", "150", "--duration", "1"]


def test_window_found_by_its_title_marker():
    with Xvfb(640, 480) as xvfb, windows(
            xvfb, ("--title", "other page"), ("--title", f"News - {MARKER} - Browser")):
        result = helper(title_args(MARKER), xvfb.env())
        assert "capture_window found=true title_match=marker\n" in text(result.stderr)
        assert_capture_started(result)


def test_window_that_appears_during_the_search_is_found():
    with Xvfb(640, 480) as xvfb:
        search = subprocess.Popen([HELPER, *title_args(MARKER)], env=xvfb.env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            time.sleep(1.0)
            with windows(xvfb, ("--title", f"late {MARKER}")):
                out, err = search.communicate(timeout=60)
        finally:
            if search.poll() is None:
                search.kill()
                search.wait()
        result = subprocess.CompletedProcess(search.args, search.returncode, out, err)
        assert "capture_window found=true title_match=marker\n" in text(err)
        assert_capture_started(result)


def test_window_title_marker_not_found_after_about_five_seconds():
    with Xvfb(640, 480) as xvfb, windows(xvfb, ("--title", "tab-marker-other")):
        started = time.monotonic()
        result = helper(title_args(MARKER), xvfb.env())
        elapsed = time.monotonic() - started
        assert_refused(result, "shared tab window not found (title marker)")
        assert elapsed >= 4.5


def test_window_by_id():
    with Xvfb(640, 480) as xvfb, windows(
            xvfb, ("--title", "chosen"), ("--title", "palette", "--tool")) as (chosen, tool):
        assert_capture_started(helper(["--source", "window", "--window-id", str(chosen.id),
                                       "--duration", "1"], xvfb.env()))
        for window_id in (tool.id, 0x7ffff0, 2**40):
            result = helper(["--source", "window", "--window-id", str(window_id)], xvfb.env())
            assert_refused(result, "window not found (id)")


@pytest.mark.parametrize("args, message", [
    (["--display-id", "0"], "Monitor index is lower than one"),
    (["--display-id", "2"], "Failed to find monitor"),
    (["--display-id", "1", "--duration", "1"], None),
    (["--duration", "1"], None),
])
def test_display_choice(args, message):
    with Xvfb(640, 480) as xvfb:
        result = helper(args, xvfb.env())
        if message is None:
            assert_capture_started(result)
        else:
            assert_refused(result, message)


def test_capturing_helper_ends_with_the_process_that_started_it():
    with Xvfb(640, 480) as xvfb:
        # A parent that starts the helper on a five-second window search and leaves at once.
        parent = subprocess.run(
            [sys.executable, "-c",
             "import subprocess, sys\n"
             "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL,"
             " stderr=subprocess.DEVNULL)\n"
             "print(p.pid, flush=True)\n",
             HELPER, *title_args(MARKER)],
            env=xvfb.env(), capture_output=True, text=True, timeout=30)
        pid = int(parent.stdout.split()[0])
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline and alive(pid):
            time.sleep(0.05)
        assert not alive(pid)


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def test_capture_ends_when_the_captured_window_closes():
    with Xvfb(640, 480) as xvfb, windows(xvfb, ("--title", "closing soon")) as (window,):
        capture = subprocess.Popen(
            [HELPER, "--source", "window", "--window-id", str(window.id), "--duration", "600"],
            env=xvfb.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        try:
            # The first frame header shows the capture runs; then the window goes away.
            assert capture.stdout.read(8) == b"QVRN2641"
            window.process.stdin.write("destroy\n")
            window.process.stdin.flush()
            out, err = capture.communicate(timeout=60)
        finally:
            if capture.poll() is None:
                capture.kill()
                capture.wait()
        assert capture.returncode == 0, text(err)
        assert "native_encoder_summary " in text(err)


def test_bitrate_beyond_what_the_encoder_takes_is_refused_not_wrapped():
    error = "the bitrate exceeds 2147483499 bit/s (0x80070057)"
    with Xvfb(640, 480) as xvfb:
        result = helper(["--bitrate", "4294967295", "--duration", "1"], xvfb.env())
    assert (f"encoder_setting mean_bitrate=4294967295 accepted=false error={error}\n"
            in text(result.stderr))
    assert_refused(result, "New handler error: " + error)


@pytest.mark.parametrize("duration", ["18446744074", str(2**64 - 1)])
def test_duration_too_long_to_represent_never_ends_by_time(duration, tmp_path):
    with Xvfb(640, 480) as xvfb, windows(xvfb, ("--title", "long share")) as (window,):
        # Files, not pipes: a helper blocked on a full pipe would look alive for a wrong reason.
        with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
            capture = subprocess.Popen(
                [HELPER, "--source", "window", "--window-id", str(window.id),
                 "--duration", duration],
                env=xvfb.env(), stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            try:
                deadline = time.monotonic() + 30
                while (tmp_path / "out").stat().st_size < 8 and capture.poll() is None:
                    assert time.monotonic() < deadline, "no frame came"
                    time.sleep(0.05)
                time.sleep(2.0)
                assert capture.poll() is None, (tmp_path / "err").read_text()
                window.process.stdin.write("destroy\n")
                window.process.stdin.flush()
                capture.wait(timeout=60)
            finally:
                if capture.poll() is None:
                    capture.kill()
                    capture.wait()
        assert capture.returncode == 0
        assert "native_encoder_summary " in (tmp_path / "err").read_text()
