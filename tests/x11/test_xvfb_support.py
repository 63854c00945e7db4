import os
import subprocess

from support.xvfb import Xvfb


def test_server_runs_on_its_own_display_and_stops():
    with Xvfb(320, 200) as first, Xvfb(320, 200) as second:
        assert first.display != second.display
        info = subprocess.run(["xdpyinfo"], env=first.env(), capture_output=True, text=True,
                              check=True, timeout=30)
        assert "320x200 pixels" in info.stdout
        process = first.process
    assert process.poll() is not None


def test_the_helper_tool_window_shows_under_it():
    tool = os.path.join(os.environ["MYVORNEL_BUILD_DIR"], "tools", "x11_test_window")
    with Xvfb() as xvfb:
        window = subprocess.Popen([tool, "--title", "python"], env=xvfb.env(),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert window.stdout.readline().startswith("ready ")
        finally:
            window.stdin.close()
            window.wait(timeout=10)
