#!/usr/bin/env python3
"""Records what Chromium's network stack decides where the WebView2 reference is silent, for the
stand-in runtime to follow: what a navigation that becomes a download reports, and what stopping
the page cancels. Not run in CI; run it by hand where Debian's Chromium is installed:

    tests/windows/webview2_standin/chromium/record.py [/usr/bin/chromium] > recording.json

A server of its own on 127.0.0.1 serves a page and the responses it navigates to; Chromium runs
headless with a new, empty profile and is driven through its DevTools protocol (a small websocket
client on the standard library). The recording keeps only what the stand-in follows: the order of
the events, the network error of each ended request, and what became of the page and its fetch.
"""
import base64
import http.server
import json
import os
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HOLD = 4.0  # how long the server keeps a "slow" response back, in seconds

PAGE = b"""<!doctype html><title>app</title><script>
window.typed = "kept";
window.fetched = "pending";
function startFetch() {
  fetch("/slow-fetch", { method: "POST", body: "{}" })
    .then((r) => r.text()).then(() => { window.fetched = "answered"; },
          (e) => { window.fetched = "rejected " + e.name + ": " + e.message; });
}
</script>"""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body, headers):
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/app":
            self.reply(PAGE, [("Content-Type", "text/html")])
        elif path == "/attachment":
            self.reply(b"%PDF-1.4\n", [("Content-Type", "application/pdf"),
                                       ("Content-Disposition", 'attachment; filename="invoice.pdf"')])
        elif path == "/export.bin":
            self.reply(b"\x00\x01\x02", [("Content-Type", "application/octet-stream")])
        elif path == "/export.zip":
            self.reply(b"PK\x05\x06" + b"\x00" * 18, [("Content-Type", "application/zip")])
        elif path == "/slow-doc":
            time.sleep(HOLD)
            self.reply(b"<p>late</p>", [("Content-Type", "text/html")])
        else:
            self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        time.sleep(HOLD)
        self.reply(b"{}", [("Content-Type", "application/json")])


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A request the browser cancelled finds its connection gone: that is what is recorded.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


class DevTools:
    """A websocket client just large enough for the DevTools protocol: masked text frames out,
    unfragmented or fragmented text frames in."""

    def __init__(self, url):
        rest = url.split("://", 1)[1]
        hostport, path = rest.split("/", 1)
        host, port = hostport.split(":")
        self.sock = socket.create_connection((host, int(port)))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(head.decode(errors="replace"))
        self.next_id = 0
        self.events = []
        self.answers = {}
        self.lock = threading.Condition()
        threading.Thread(target=self.read_loop, daemon=True).start()

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def read_loop(self):
        message = b""
        try:
            while True:
                b0, b1 = self.recv_exact(2)
                length = b1 & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self.recv_exact(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self.recv_exact(8))[0]
                payload = self.recv_exact(length)
                message += payload
                if not b0 & 0x80:
                    continue
                if b0 & 0x0F in (1, 0):
                    self.dispatch(json.loads(message))
                message = b""
        except (EOFError, OSError):
            pass

    def dispatch(self, message):
        with self.lock:
            if "id" in message:
                self.answers[message["id"]] = message
            else:
                self.events.append(message)
            self.lock.notify_all()

    def send(self, method, session=None, wait=True, **params):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
        message = {"id": ident, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode()
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        if not wait:
            return None
        with self.lock:
            self.lock.wait_for(lambda: ident in self.answers, timeout=30)
            answer = self.answers.pop(ident)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    def wait_for(self, predicate, timeout):
        with self.lock:
            return self.lock.wait_for(lambda: any(predicate(e) for e in self.events), timeout=timeout)


def start_chromium(binary):
    profile = tempfile.mkdtemp(prefix="qm-chromium-")
    downloads = tempfile.mkdtemp(prefix="qm-downloads-")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    proc = subprocess.Popen([binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                             "--no-first-run", "--disable-background-networking",
                             "--disable-component-update", "--disable-sync",
                             f"--user-data-dir={profile}", f"--remote-debugging-port={port}",
                             "--remote-debugging-address=127.0.0.1", "about:blank"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=2) as r:
                version = json.load(r)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    return proc, profile, downloads, version


class Session:
    """One fresh page of the browser, its events recorded from the moment it is attached."""

    def __init__(self, tools, downloads):
        self.tools = tools
        target = tools.send("Target.createTarget", url="about:blank")["targetId"]
        self.id = tools.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        tools.send("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads,
                   eventsEnabled=True)
        for domain in ("Page", "Network", "Runtime"):
            tools.send(f"{domain}.enable", session=self.id)

    def send(self, method, wait=True, **params):
        return self.tools.send(method, session=self.id, wait=wait, **params)

    def evaluate(self, expression):
        return self.send("Runtime.evaluate", expression=expression,
                         returnByValue=True)["result"].get("value")

    def open_app(self, origin):
        self.send("Page.navigate", url=origin + "/app")
        self.tools.wait_for(lambda e: e.get("method") == "Page.loadEventFired" and
                            e.get("sessionId") == self.id, 10)
        self.mark = len(self.tools.events)

    def since_mark(self, origin):
        """The events that matter since open_app: requests (by path), their ends, downloads and
        commits, in the order they came."""
        ids = {}
        out = []
        for event in self.tools.events[self.mark:]:
            method, params = event.get("method"), event.get("params", {})
            if event.get("sessionId") not in (None, self.id):
                continue
            if method == "Network.requestWillBeSent":
                path = params["request"]["url"].replace(origin, "")
                ids[params["requestId"]] = path
                out.append({"event": "request", "path": path, "type": params.get("type")})
            elif method == "Network.loadingFailed" and params["requestId"] in ids:
                out.append({"event": "failed", "path": ids[params["requestId"]],
                            "error": params["errorText"], "canceled": params.get("canceled", False)})
            elif method == "Network.loadingFinished" and params["requestId"] in ids:
                out.append({"event": "finished", "path": ids[params["requestId"]]})
            elif method in ("Browser.downloadWillBegin", "Page.downloadWillBegin"):
                out.append({"event": "download", "path": params["url"].replace(origin, "")})
            elif method == "Page.frameNavigated" and not params["frame"].get("parentId"):
                out.append({"event": "committed", "path": params["frame"]["url"].replace(origin, "")})
        # One download event per download: the browser and the page report the same one.
        seen, unique = set(), []
        for entry in out:
            key = json.dumps(entry, sort_keys=True)
            if entry["event"] == "download" and key in seen:
                continue
            seen.add(key)
            unique.append(entry)
        return unique

    def page_state(self):
        return {"location": self.evaluate("location.pathname"), "typed": self.evaluate("window.typed"),
                "fetch": self.evaluate("window.fetched")}


def record(binary):
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = f"http://127.0.0.1:{server.server_address[1]}"
    proc, profile, downloads, version = start_chromium(binary)
    try:
        tools = DevTools(version["webSocketDebuggerUrl"])
        cases = {}
        # 1. The page navigates its main frame to responses the engine downloads.
        for name, path in [("attachment", "/attachment"), ("octet-stream", "/export.bin"),
                           ("zip", "/export.zip")]:
            page = Session(tools, downloads)
            page.open_app(origin)
            page.evaluate(f"location.href = {json.dumps(path)}")
            time.sleep(1.5)
            cases[name] = {"events": page.since_mark(origin), "page": page.page_state()}
        # 2. The page is stopped while its main frame navigates and a fetch of its own waits.
        page = Session(tools, downloads)
        page.open_app(origin)
        page.evaluate("startFetch(); location.href = '/slow-doc'; 0")
        time.sleep(0.5)
        page.send("Page.stopLoading")
        time.sleep(1.0)
        cases["stop-during-navigation-and-fetch"] = {"events": page.since_mark(origin),
                                                     "page": page.page_state()}
        # 3. The page is stopped while only a fetch of its own waits.
        page = Session(tools, downloads)
        page.open_app(origin)
        page.evaluate("startFetch(); 0")
        time.sleep(0.5)
        page.send("Page.stopLoading")
        time.sleep(1.0)
        cases["stop-during-fetch"] = {"events": page.since_mark(origin), "page": page.page_state()}
        # 4. While the main frame navigates and a fetch waits, the host starts a navigation of
        #    its own and refuses it before its request leaves (as a NavigationStarting handler
        #    cancels one): what becomes of the navigation in flight, the page and its fetch.
        page = Session(tools, downloads)
        page.open_app(origin)
        page.send("Fetch.enable", patterns=[{"urlPattern": "*/app?again*", "requestStage": "Request"}])
        page.evaluate("startFetch(); location.href = '/slow-doc'; 0")
        time.sleep(0.5)
        # Its answer comes only once the paused request is settled.
        page.send("Page.navigate", wait=False, url=origin + "/app?again")
        tools.wait_for(lambda e: e.get("method") == "Fetch.requestPaused", 10)
        paused = next(e for e in tools.events if e.get("method") == "Fetch.requestPaused")
        page.send("Fetch.failRequest", requestId=paused["params"]["requestId"], errorReason="Aborted")
        time.sleep(HOLD + 1.0)
        cases["refused-navigation-during-navigation-and-fetch"] = {
            "events": page.since_mark(origin), "page": page.page_state()}
        return {"engine": version.get("Browser"), "hold_seconds": HOLD, "cases": cases}
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(downloads, ignore_errors=True)


if __name__ == "__main__":
    result = record(sys.argv[1] if len(sys.argv) > 1 else "/usr/bin/chromium")
    json.dump(result, sys.stdout, indent=1)
    sys.stdout.write("\n")
