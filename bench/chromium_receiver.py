"""Headless Chromium as the WebRTC answerer of a bench: a page served on loopback takes each
offer, answers it with RTCPeerConnection, plays the video and posts its inbound video
statistics back every 250 ms. Run it inside a namespace with only loopback.

    chromium = ChromiumReceiver().start()
    Receiver(..., offer_handler=chromium.answer)   # the test receiver's signaling API
    ... chromium.stats() ...                       # the latest inbound-rtp figures
    chromium.close()
"""
import http.server
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

PAGE = b"""<!doctype html>
<html><body><video id="v" autoplay muted playsinline></video><script>
async function post(path, body) {
  await fetch(path, {method: "POST", body: JSON.stringify(body)});
}
async function report(pc) {
  const out = {};
  (await pc.getStats()).forEach(s => {
    if (s.type === "inbound-rtp" && s.kind === "video") Object.assign(out, s);
  });
  out.connectionState = pc.connectionState;
  await post("/stats", out);
}
async function serve() {
  for (;;) {
    const reply = await fetch("/offer");
    if (reply.status !== 200) { await new Promise(r => setTimeout(r, 100)); continue; }
    const pc = new RTCPeerConnection();
    pc.ontrack = e => { document.getElementById("v").srcObject = new MediaStream([e.track]); };
    await pc.setRemoteDescription({type: "offer", sdp: await reply.text()});
    await pc.setLocalDescription(await pc.createAnswer());
    // The sender takes candidates only from the answer: wait for all of them.
    while (pc.iceGatheringState !== "complete")
      await new Promise(r => setTimeout(r, 20));
    await post("/answer", {sdp: pc.localDescription.sdp});
    setInterval(() => report(pc).catch(() => {}), 250);
  }
}
serve().catch(e => post("/answer", {error: String(e)}));
</script></body></html>
"""

# A stock kernel caps SO_RCVBUF at net.core.rmem_max = 212992 (Chromium asks for more); a machine
# with a raised limit hides what most receivers drop. Chromium is started with this shim preloaded
# so that its requests meet the cap given, whatever this machine's own limit. The shim can also
# make each datagram Chromium reads cost some CPU time, as on a slower machine, so that it drains
# its socket more slowly than this machine does.
RECEIVE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  static int (*real)(int, int, int, const void*, socklen_t);
  if (!real) real = (int (*)(int, int, int, const void*, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
  const char* cap = getenv("BENCH_RMEM_MAX");
  if (cap && level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_RCVBUFFORCE) &&
      length >= sizeof(int) && *(const int*)value > atoi(cap)) {
    int capped = atoi(cap);
    return real(fd, level, SO_RCVBUF, &capped, sizeof capped);
  }
  return real(fd, level, name, value, length);
}

static void read_cost(int fd, long datagrams) {
  static long cost_ns = -1;
  if (cost_ns < 0) {
    const char* us = getenv("BENCH_READ_COST_US");
    cost_ns = us ? (long)(atof(us) * 1000) : 0;
  }
  int type = 0;
  socklen_t length = sizeof type;
  if (cost_ns == 0 || datagrams <= 0 ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM)
    return;
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const long long until = start.tv_sec * 1000000000LL + start.tv_nsec + cost_ns * datagrams;
  do clock_gettime(CLOCK_MONOTONIC, &now);
  while (now.tv_sec * 1000000000LL + now.tv_nsec < until);
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  static ssize_t (*real)(int, struct msghdr*, int);
  if (!real) real = (ssize_t (*)(int, struct msghdr*, int))dlsym(RTLD_NEXT, "recvmsg");
  ssize_t n = real(fd, message, flags);
  if (n >= 0) read_cost(fd, 1);
  return n;
}

ssize_t recvfrom(int fd, void* buffer, size_t size, int flags, struct sockaddr* from,
                 socklen_t* length) {
  static ssize_t (*real)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
  if (!real)
    real = (ssize_t (*)(int, void*, size_t, int, struct sockaddr*, socklen_t*))dlsym(
        RTLD_NEXT, "recvfrom");
  ssize_t n = real(fd, buffer, size, flags, from, length);
  if (n >= 0) read_cost(fd, 1);
  return n;
}

int recvmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags,
             struct timespec* timeout) {
  static int (*real)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
  if (!real)
    real = (int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*))dlsym(
        RTLD_NEXT, "recvmmsg");
  int n = real(fd, messages, count, flags, timeout);
  read_cost(fd, n);
  return n;
}
"""

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--allow-loopback-in-peer-connection", "--autoplay-policy=no-user-gesture-required",
         "--disable-features=WebRtcHideLocalIpsWithMdns"]


class ChromiumReceiver:
    def __init__(self, binary="chromium", rmem_max=None, read_cost_us=None, cpu_share=None,
                 cpu_period_ms=100):
        self.binary = binary
        self.rmem_max = rmem_max
        self.read_cost_us = read_cost_us
        self.cpu_share = cpu_share
        self.cpu_period_ms = cpu_period_ms
        self.cgroup = None
        self.offers = queue.Queue()
        self.answers = queue.Queue()
        self.latest = {}
        self.lock = threading.Lock()
        self.page_ready = threading.Event()
        self.profile = tempfile.mkdtemp(prefix="bench-chromium-")
        self.process = None
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _reply(self, status, body=b"", kind="text/plain"):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/":
                    self._reply(200, PAGE, "text/html")
                elif self.path == "/offer":
                    owner.page_ready.set()
                    try:
                        self._reply(200, owner.offers.get(timeout=5).encode())
                    except queue.Empty:
                        self._reply(204)
                else:
                    self._reply(404)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                if self.path == "/answer":
                    owner.answers.put(body)
                elif self.path == "/stats":
                    with owner.lock:
                        owner.latest = body
                self._reply(200)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def start(self):
        url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        env = dict(os.environ)
        if self.rmem_max or self.read_cost_us:
            shim = os.path.join(self.profile, "receive_shim")
            with open(shim + ".c", "w") as source:
                source.write(RECEIVE_SHIM)
            subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim + ".so", shim + ".c",
                            "-ldl"], check=True)
            env["LD_PRELOAD"] = shim + ".so"
            if self.rmem_max:
                env["BENCH_RMEM_MAX"] = str(self.rmem_max)
            if self.read_cost_us:
                env["BENCH_READ_COST_US"] = str(self.read_cost_us)
        join_cgroup = None
        if self.cpu_share:
            self.cgroup = limited_cpu_cgroup(self.cpu_share, self.cpu_period_ms)
            tasks = os.path.join(self.cgroup, "cgroup.procs")
            join_cgroup = lambda: open(tasks, "w").write(str(os.getpid()))
        self.process = subprocess.Popen(
            [self.binary, *FLAGS, f"--user-data-dir={self.profile}", url], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=join_cgroup)
        # A slow start must not count against the first offer's answer.
        if not self.page_ready.wait(60):
            self.close()
            raise RuntimeError("chromium: the page did not load within 60 s")
        return self

    def answer(self, offer_sdp, session_id):
        """The test receiver's offer handler: Chromium's answer to `offer_sdp`."""
        with self.lock:
            self.latest = {}
        self.offers.put(offer_sdp)
        reply = self.answers.get(timeout=30)
        if "error" in reply:
            raise RuntimeError("chromium: " + reply["error"])
        return reply["sdp"]

    def stats(self, settle=1.0):
        """The inbound video figures once they have stopped changing for `settle` seconds."""
        last, since = None, time.monotonic()
        deadline = since + 10
        while time.monotonic() < deadline:
            with self.lock:
                now = (self.latest.get("framesDecoded"), self.latest.get("packetsReceived"))
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= settle:
                break
            time.sleep(0.1)
        with self.lock:
            return dict(self.latest)

    def close(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.server.shutdown()
        shutil.rmtree(self.profile, ignore_errors=True)
        if self.cgroup:
            try:
                os.rmdir(self.cgroup)
            except OSError:
                pass


CPU_CGROUP = "/sys/fs/cgroup/cpu"


def limited_cpu_cgroup(share, period_ms):
    """A cgroup whose tasks get `share` of one CPU per period, then wait for the next one: a
    receiver on a slow or oversubscribed host, whose network thread now and then does not run
    for part of a period."""
    path = os.path.join(CPU_CGROUP, f"bench-chromium-{os.getpid()}")
    os.makedirs(path, exist_ok=True)
    period_us = int(period_ms * 1000)
    with open(os.path.join(path, "cpu.cfs_period_us"), "w") as period:
        period.write(str(period_us))
    with open(os.path.join(path, "cpu.cfs_quota_us"), "w") as quota:
        quota.write(str(int(period_us * share)))
    return path


def udp_receive_buffer_errors():
    """RcvbufErrors of this network namespace's UDP."""
    with open("/proc/net/snmp") as snmp:
        rows = [line.split() for line in snmp if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])
