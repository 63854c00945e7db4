"""The host with the real programs beside it: the capture helper lists the windows of an Xvfb
display, and native shares of that display and of a tab window reach the WebRTC test receiver
through a sender child that pairs by the host's stored trust. In a network namespace with only
loopback."""

import json
import os
import subprocess

import pytest

from support import send_rig

if not send_rig.in_namespace():
    test_in_fresh_network_namespace = send_rig.namespace_test(__file__)
else:
    from bridge.host_driver import HostFolder, Session, compact_sorted, frame, split_messages
    from receiver.certs import DEFAULT_SUFFIX, CertFactory
    from support.xvfb import Xvfb

    CODE = "123456"
    SCREEN = (1280, 720)
    MARKER = "e2e-tab-marker-0123456789"
    WINDOW_TOOL = os.path.join(send_rig.TOOLS, "x11_test_window")

    @pytest.fixture(scope="module", autouse=True)
    def loopback():
        send_rig.loopback_up()

    @pytest.fixture(scope="module")
    def certs(tmp_path_factory):
        factory = CertFactory(tmp_path_factory.mktemp("certs"))
        ca = factory.ca("ca")
        return {"ca": ca, "leaf": factory.leaf("leaf", ca, [f"DNS:receiver{DEFAULT_SUFFIX}"])}

    @pytest.fixture
    def xvfb():
        with Xvfb(*SCREEN) as server:
            yield server

    @pytest.fixture
    def host(certs):
        folder = HostFolder(ca_source=certs["ca"].cert,
                            helper=os.path.join(send_rig.BIN, "myvornel-wgc-encoder"))
        yield folder
        folder.cleanup()

    class Window:
        """A titled top-level window owned by its own process."""

        def __init__(self, xvfb, title, size):
            self.process = subprocess.Popen(
                [WINDOW_TOOL, "--title", title, "--size", f"{size[0]}x{size[1]}", "--colour",
                 "c04020"], env=xvfb.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                text=True)
            words = self.process.stdout.readline().split()
            assert words and words[0] == "ready", "the test window did not start"
            self.id = int(words[1])

        def close(self):
            self.process.kill()
            self.process.wait()

    @pytest.fixture
    def window(xvfb):
        opened = []

        def open_window(title, size=(320, 240)):
            opened.append(Window(xvfb, title, size))
            return opened[-1]

        yield open_window
        for w in opened:
            w.close()

    @pytest.fixture
    def media(certs):
        from receiver.receiver import Receiver
        from receiver.webrtc_answer import MediaReceiver

        answerer = MediaReceiver()
        receiver = Receiver(tls_chain=certs["leaf"].chain, tls_key=certs["leaf"].key,
                            pairing_code=CODE, offer_handler=answerer.answer,
                            stop_handler=answerer.stop)
        try:
            receiver.start()
            yield receiver, answerer
        finally:
            receiver.stop()
            answerer.close()

    @pytest.fixture
    def session(host, xvfb):
        opened = []

        def open_session():
            opened.append(Session(host, env=xvfb.env(host.env())))
            return opened[-1]

        yield open_session
        # A host whose input ends stops its share, so its sender child and helper end too.
        for s in opened:
            if s.process.stdin is not None:
                s.process.stdin.close()
            try:
                s.process.wait(20)
            except subprocess.TimeoutExpired:
                s.process.kill()
                s.process.wait()

    def receive_event(session, event, timeout=60):
        """The next message, which must be the event `event`."""
        message = session.receive(timeout)
        assert message == {"event": event, "type": "native-event"}, message

    def stop_share(session, request_id):
        """"native-stop": the reply and the "ended" event, in either order."""
        session.send({"type": "native-stop", "id": request_id})
        messages = [session.receive(30), session.receive(30)]
        assert {"id": request_id, "type": "native-stopped"} in messages, messages
        assert {"event": "ended", "ok": True, "reason": "", "type": "native-event"} in messages, \
            messages

    def test_list_sources_through_the_real_helper(host, xvfb, window):
        shown = window("Listed window \u00e9t\u00e9", (400, 300))
        code, bodies, stderr = host.run(frame({"type": "list-sources", "id": "l"}),
                                        env=xvfb.env(host.env()))
        assert code == 0, stderr
        assert len(bodies) == 1
        reply = json.loads(bodies[0])
        assert bodies[0].decode() == compact_sorted(reply)
        assert reply["type"] == "sources" and reply["id"] == "l"
        assert [(d["width"], d["height"]) for d in reply["displays"]] == [SCREEN]
        display = reply["displays"][0]
        assert display["id"] == 1 and display["name"]
        listed = [w for w in reply["windows"] if w["id"] == shown.id]
        assert listed == [{"app": "x11_test_window", "id": shown.id, "thumbnail": None,
                           "title": "Listed window \u00e9t\u00e9"}]
        assert stderr == ""

    def test_native_shares_of_the_screen_and_of_a_tab(host, xvfb, window, media, session):
        receiver, answerer = media
        destination = receiver.address
        host_session = session()

        host_session.send({"type": "pair", "destination": destination, "code": CODE, "id": 1})
        paired = host_session.receive()
        assert paired["type"] == "paired" and paired["id"] == 1
        trust_file = os.path.join(host.trust_dir, f"127.0.0.1_{receiver.port}.json")
        assert os.path.exists(trust_file)

        # The screen, by the display id the listing gives, without a code: the child pairs by
        # the stored trust.
        host_session.send({"type": "native-start", "destination": destination,
                           "output_width": 640, "output_height": 360, "source": "display",
                           "display_id": 1, "id": 2})
        assert host_session.receive() == {"id": 2, "type": "native-starting"}
        receive_event(host_session, "streaming")
        answerer.wait_for(lambda s: s.decoded > 0, 30)
        for request_id, command in ((3, "PAUSE"), (4, " RESUME ")):
            host_session.send({"type": "native-control", "command": command, "id": request_id})
            assert host_session.receive() == {"id": request_id, "type": "native-controlled"}
        resumed_at = answerer.current().decoded
        answerer.wait_for(lambda s: s.decoded > resumed_at, 30)
        stop_share(host_session, 5)
        screen = answerer.settled().report()
        assert screen["frames_decoded"] > 0
        assert screen["sizes"] == [[640, 360]]

        # A tab: the helper finds its window by the marker in the title.
        window(f"Page title - {MARKER} - Browser", (800, 600))
        host_session.send({"type": "native-start", "destination": destination,
                           "output_width": 800, "output_height": 600, "source": "tab",
                           "marker": MARKER, "width": 800, "height": 600, "id": 6})
        assert host_session.receive() == {"id": 6, "type": "native-starting"}
        receive_event(host_session, "window-found")
        receive_event(host_session, "streaming")
        answerer.wait_for(lambda s: len(answerer.sessions) == 2 and s.decoded > 0, 30)
        host_session.send({"type": "native-control", "command": "CROP 640 480", "id": 7})
        assert host_session.receive() == {"id": 7, "type": "native-controlled"}
        cropped_at = answerer.current().decoded
        answerer.wait_for(lambda s: s.decoded > cropped_at, 30)
        stop_share(host_session, 8)
        tab = answerer.settled().report()
        assert tab["frames_decoded"] > 0
        assert tab["sizes"] == [[800, 600]]  # the cut-out content is scaled to the output

        code, rest, stderr = host_session.close()
        assert code == 0, stderr
        assert split_messages(rest) == []
        # The host's own lines are those of its pairing connections; the child's go to the log.
        assert stderr.splitlines() == ["tls_verified=true receiver=127.0.0.1 certificate=ca"] * 2
        assert [r.path for r in receiver.requests] == [
            "/pair", "/trust/issue", "/trust/pair", "/offer", "/stop", "/trust/pair", "/offer",
            "/stop"]
        with open(os.path.join(host.tmp, "myvornel-native.log")) as f:
            log = f.read().splitlines()
        assert sum(line.startswith("webrtc_source state=active") for line in log) == 2
        assert sum(line.startswith("capture_window found=true") for line in log) == 1
        assert not any(line.startswith("error: ") for line in log)
        # The child obeyed the relayed commands in their canonical form and ended its sessions.
        for line in ("capture_window paused=true", "capture_window paused=false",
                     "capture_window crop=640x480"):
            assert line in log
        assert log.count("session_stop sent=true status=200") == 2
