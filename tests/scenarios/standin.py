"""The scenario table's side of the hosted-application stand-in (devserver/app_server.py): steer
the page through its control channel and read the stand-in's log. The same on every engine and
system; only what the system was asked to open, and where downloads go, differ."""
import json
import os
import subprocess
import sys
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class StandInDriver:
    def __init__(self, hosted_origin, foreign_origin, log_path, opened=None, downloads=None, user=None):
        self.hosted_origin = hosted_origin
        self.user = user
        self.foreign_origin = foreign_origin
        self.log_path = log_path
        self._opened = opened
        self.downloads = downloads

    def control(self, path, body):
        request = urllib.request.Request(f"{self.hosted_origin}/control/{path}", data=json.dumps(body).encode(),
                                         method="POST", headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=5).read()

    def push(self, action):
        self.control("push", action)

    def requests(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_report(self, marker, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for r in self.requests():
                if r.get("method") == "REPORT":
                    body = json.loads(r["body"])
                    if body.get("m") == marker:
                        return body.get("v")
            time.sleep(0.1)
        raise AssertionError(f"timed out after {timeout}s waiting for {what}")

    def opened(self):
        return self._opened() if self._opened else None

    def downloaded(self, name):
        if self.downloads is None:
            return None
        return os.path.exists(os.path.join(self.downloads, name))


def start_stand_in(port, log_path, work, foreign_host="localhost"):
    """The hosted-application stand-in on 127.0.0.1:`port`, with `foreign_host` on the same port
    as the other host (a name the caller makes resolve there). Returns the process and its
    driver's two origins."""
    foreign = f"http://{foreign_host}:{port}"
    port_file = os.path.join(work, "stand-in.port")
    process = subprocess.Popen([sys.executable, os.path.join(REPO, "devserver", "app_server.py"), "--port", str(port),
                                "--log", log_path, "--foreign-origin", foreign, "--port-file", port_file])
    deadline = time.monotonic() + 15
    while not os.path.exists(port_file):
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            raise RuntimeError(f"the stand-in did not start on port {port}")
        time.sleep(0.1)
    return process, f"http://127.0.0.1:{port}", foreign
