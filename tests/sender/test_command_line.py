import os
import shutil
import signal
import subprocess

import pytest

BIN = os.environ["MYVORNEL_BIN_DIR"]
TOOLS = os.path.join(os.environ["MYVORNEL_BUILD_DIR"], "tools")
SENDER = os.path.join(BIN, "myvornel")

MARKER = "abcdefghijklmnop"  # 16 characters: the shortest valid window marker
TLS = ["--tls-ca", "ca.pem"]
GOOD = TLS + ["--pairing-code", "123456"]
HEX = "00112233445566778899aabbccddeeffAABBCCDDEEFF00112233445566778899"
ZERO = "duration, dimensions, fps and bitrate must be greater than zero"
PORTION_NEEDS_SOURCE = "--portion requires --source portion"
WINDOW_ONLY = "--window-title and --window-id are only valid with --source window"
MARKER_RULE = "--window-title must be a 16-64 character marker, without --frames-stdin"
CONTENT_WITH_ID = "--content-width and --content-height are not valid with --window-id"
SIX_DIGITS = "--pairing-code must contain six digits"
# A command line that is accepted goes on to pair, here with a receiver that is not there.
ACCEPTED = "<accepted>"
NOBODY = "127.0.0.1:1"
HOST_WITHOUT_CA = f"TolvexCA.pem not found next to {os.path.realpath(SENDER)}"

CASES = [
    # what the mode choice decides
    ([], "--tls-ca or --tls-leaf-sha256 is required"),
    (GOOD, ACCEPTED),
    # host mode: the build folder holds no CA file, which the host looks for first
    (["chrome-extension://abc/", "--anything"], HOST_WITHOUT_CA),
    (["chrome-extension://"], HOST_WITHOUT_CA),
    (["Chrome-extension://abc/"], "unknown argument: Chrome-extension://abc/"),
    (["--preflight", "--tls-ca", "x"], "unknown argument: --preflight"),
    (["--request-permission"] + GOOD, "unknown argument: --request-permission"),
    # the walk over the arguments
    (["bogus"] + GOOD, "unknown argument: bogus"),
    (["--width=5"] + GOOD, "unknown argument: --width=5"),
    (GOOD + ["--fps"], "--fps requires a value"),
    (["--source", "--fps", "30"], "unknown argument: 30"),
    (["--width", "x", "--help"], "invalid digit found in string"),
    (["--source", "screen", "--source", "bogus"] + GOOD, "--source must be screen, synthetic, window or portion"),
    (["--source", "bogus", "--source", "screen"] + GOOD, ACCEPTED),
    # numbers
    (["--width", "+1280"] + GOOD, ACCEPTED),
    (["--width", "-1280"] + GOOD, "invalid digit found in string"),
    (["--width", "+"] + GOOD, "invalid digit found in string"),
    (["--width", " 1"] + GOOD, "invalid digit found in string"),
    (["--width", "0x10"] + GOOD, "invalid digit found in string"),
    (["--width", "4294967296"] + GOOD, "number too large to fit in target type"),
    (["--width", "4294967295"] + GOOD, ACCEPTED),
    (["--width", ""] + GOOD, "cannot parse integer from empty string"),
    (["--duration", "18446744073709551615"] + GOOD, ACCEPTED),
    (["--duration", "18446744073709551616"] + GOOD, "number too large to fit in target type"),
    (["--window-id", "18446744073709551616"], "number too large to fit in target type"),
    (["--width", "0"] + GOOD, ZERO),
    (["--height", "0"] + GOOD, ZERO),
    (["--duration", "0"] + GOOD, ZERO),
    (["--fps", "0"] + GOOD, ZERO),
    (["--bitrate", "0"] + GOOD, ZERO),
    (["--width", "0", "--pairing-code", "12"] + TLS, SIX_DIGITS),
    # addresses
    (["--destination", "127.0.0.1"] + GOOD, "invalid socket address syntax"),
    (["--destination", "localhost:443"] + GOOD, "invalid socket address syntax"),
    (["--destination", "[::1]:1", "--destination", "10.0.0.2:8443"] + GOOD, ACCEPTED),
    (["--bind", "::1:5"] + GOOD, "invalid socket address syntax"),
    (["--public-ip", "[::1]"] + GOOD, "invalid IP address syntax"),
    (["--public-ip", "::1"] + GOOD, ACCEPTED),
    # TLS and pairing
    (["--tls-leaf-sha256", HEX, "--pairing-code", "123456"], ACCEPTED),
    (["--tls-leaf-sha256", HEX[:63]], "--tls-leaf-sha256 must contain exactly 64 hexadecimal characters"),
    (["--tls-leaf-sha256", HEX + "0"], "--tls-leaf-sha256 must contain exactly 64 hexadecimal characters"),
    (["--tls-leaf-sha256", "g" + HEX[1:]], "--tls-leaf-sha256 must contain exactly 64 hexadecimal characters"),
    (["--pairing-code", ""], SIX_DIGITS),
    (["--pairing-code", "12345"], "--tls-ca or --tls-leaf-sha256 is required"),
    (["--pairing-code", "12345"] + TLS, SIX_DIGITS),
    (["--pairing-code", "1234567"] + TLS, SIX_DIGITS),
    (["--pairing-code", "12345a"] + TLS, SIX_DIGITS),
    (TLS, "--pairing-code or --trust-store is required"),
    (TLS + ["--trust-store", "trust"], ACCEPTED),
    # sources
    (["--source", "Screen"] + GOOD, "--source must be screen, synthetic, window or portion"),
    (["--source", "screen", "--portion", "0,0,10,10"] + GOOD, PORTION_NEEDS_SOURCE),
    (["--source", "screen", "--window-id", "7"] + GOOD, WINDOW_ONLY),
    (["--source", "synthetic", "--portion", "0,0,10,10", "--window-id", "7"], PORTION_NEEDS_SOURCE),
    (["--source", "synthetic", "--window-title", MARKER] + GOOD, WINDOW_ONLY),
    (["--source", "synthetic", "--content-width", "640", "--display-id", "3"] + GOOD, ACCEPTED),
    (["--source", "portion", "--portion", "0,0,10,10", "--display-id", "1"], "--source portion is not supported on Windows"),
    (["--source", "portion", "--portion", "0,0,10,10"] + GOOD, "--source portion requires --display-id and --portion"),
    (["--source", "portion"], "--source portion requires --display-id and --portion"),
    (["--source", "window"] + GOOD, "--source window requires --window-title or --window-id"),
    (["--source", "window", "--portion", "1"], PORTION_NEEDS_SOURCE),
    (["--source", "window", "--window-title", MARKER[:15]] + GOOD, MARKER_RULE),
    (["--source", "window", "--window-title", MARKER * 4 + "a"] + GOOD, MARKER_RULE),
    (["--source", "window", "--window-title", MARKER[:15] + "_"] + GOOD, MARKER_RULE),
    (["--source", "window", "--window-title", MARKER[:15] + "é"] + GOOD, MARKER_RULE),
    (["--source", "window", "--window-title", MARKER, "--frames-stdin"] + GOOD, MARKER_RULE),
    (["--source", "window", "--window-title", MARKER * 4] + GOOD, ACCEPTED),
    (["--source", "window", "--window-title", MARKER, "--content-width", "800", "--content-height", "600"] + GOOD, ACCEPTED),
    (["--source", "window", "--window-id", "42", "--content-width", "800"] + GOOD, CONTENT_WITH_ID),
    (["--source", "window", "--window-title", MARKER, "--window-id", "42", "--content-height", "600"] + GOOD, CONTENT_WITH_ID),
    (["--source", "window", "--window-id", "42", "--frames-stdin"] + GOOD, ACCEPTED),
    # standard input
    (["--frames-stdin", "--stop-on-stdin-close"],
     "--stop-on-stdin-close cannot be combined with --frames-stdin: closing the frame stream already stops the share"),
    (["--stop-on-stdin-close", "--stop-on-stdin-close"] + GOOD, ACCEPTED),
    # an argument that is not text
    ([b"--source", b"\xff"], "an argument is not valid UTF-8 text"),
]


def run_sender(args, program=SENDER, **kwargs):
    return subprocess.run([program] + list(args), capture_output=True, stdin=subprocess.DEVNULL, **kwargs)


@pytest.mark.parametrize("args,message", CASES, ids=[" ".join(map(str, c[0])) or "none" for c in CASES])
def test_refusals_and_mode_choice(args, message):
    if message == ACCEPTED:
        if "--destination" not in args:
            args = list(args) + ["--destination", NOBODY]
        done = run_sender(args)
        assert done.returncode == 1
        assert done.stdout == b""
        last = done.stderr.decode().splitlines()[-1]
        assert last in ("error: Connection refused", "error: trust refused")
        return
    done = run_sender(args)
    assert done.stderr.decode() == f"error: {message}\n"
    assert done.returncode == 1
    assert done.stdout == b""


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--help", "--width", "x"], GOOD + ["-h", "bogus"]])
def test_help_prints_usage_and_exits_zero(args):
    done = run_sender(args)
    assert done.returncode == 0
    assert done.stderr.startswith(b"usage: myvornel")
    assert b"--pairing-code" in done.stderr and done.stderr.endswith(b"\n")


@pytest.fixture
def program_dir(tmp_path):
    """A copy of the sender with the fake helper next to it, as an installation would be."""
    shutil.copy2(SENDER, tmp_path / "myvornel")
    shutil.copy2(os.path.join(TOOLS, "fake_permission_helper"), tmp_path / "myvornel-wgc-encoder")
    return tmp_path


def run_permission(directory, argument, **env):
    return subprocess.run([str(directory / "myvornel"), argument], input=b"hello", capture_output=True,
                          env={**os.environ, **env})


@pytest.mark.parametrize("argument", ["--preflight", "--request-permission"])
def test_permission_argument_runs_the_helper_with_our_streams(program_dir, argument):
    done = run_permission(program_dir, argument)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"arg={argument}\nstdin=hello\n".encode()
    assert done.stderr == b"fake helper on stderr\n"


@pytest.mark.parametrize("env,status", [
    ({"FAKE_HELPER_EXIT": "3"}, "exit code: 3"),
    ({"FAKE_HELPER_EXIT": "200"}, "exit code: 200"),
    ({"FAKE_HELPER_SIGNAL": str(int(signal.SIGABRT))}, f"signal: {int(signal.SIGABRT)}"),
])
def test_a_failing_helper_fails_the_permission_run(program_dir, env, status):
    done = run_permission(program_dir, "--preflight", **env)
    assert done.returncode == 1
    assert done.stderr.decode().endswith(f"error: screen capture permission command failed with {status}\n")


def test_a_missing_helper_is_reported_with_the_system_text(program_dir):
    os.remove(program_dir / "myvornel-wgc-encoder")
    done = run_permission(program_dir, "--preflight")
    assert (done.returncode, done.stderr) == (1, b"error: No such file or directory\n")


def test_encoder_helper_option_plays_no_part_in_a_permission_run(program_dir):
    # Two arguments are sender mode: the helper is not run at all.
    done = run_sender(["--preflight", "--encoder-helper"], program=str(program_dir / "myvornel"))
    assert (done.returncode, done.stdout) == (1, b"")


def test_pairing_codes_vanish_from_the_visible_arguments():
    probe = os.path.join(TOOLS, "argv_wipe_probe")
    args = ["--pairing-code", "123456", "--source", "--pairing-code", "--pairing-code", "654321", "--tls-ca"]
    done = subprocess.run([probe] + args, capture_output=True, text=True, check=True)
    shown = done.stdout.strip().split("|")[1:-1]
    assert shown == ["--pairing-code", "******", "--source", "--pairing-code", "--pairing-code", "******", "--tls-ca"]
