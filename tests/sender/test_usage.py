import os
import subprocess

BIN = os.environ["MYVORNEL_BIN_DIR"]


def test_help_prints_usage_and_exits_zero():
    done = subprocess.run([os.path.join(BIN, "myvornel"), "--help"], capture_output=True, text=True)
    assert done.returncode == 0
    assert "usage" in done.stderr
