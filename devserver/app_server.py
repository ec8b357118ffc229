#!/usr/bin/env python3
"""Local stand-in of the hosted application, on 127.0.0.1 only.

Serves a sign-in page, the sign-in callback, a page of links and two downloads, and records
every request as one JSON line in --log so that tests can see what the shell asked for.
Tests steer the page through /control: a page polls it and runs the action it gets
(follow a link, start a download), which makes the navigation a real one inside the engine.
"""
import argparse
import json
import os
import queue
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit, parse_qs

from loopback import serve

HERE = os.path.dirname(os.path.abspath(__file__))

# A minimal, valid one-page PDF.
PDF = b"""%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj
trailer << /Root 1 0 R >>
%%EOF
"""
EXE = b"MZ" + b"\0" * 126 + b"PE\0\0"

CONTROL_SCRIPT = """
<script>
// Tells the stand-in when the page has loaded (start-up benchmarks measure up to this beacon).
addEventListener('load', () => navigator.sendBeacon('/control/loaded'));
// Runs the actions a test queues on the server, one at a time.
(function poll() {
  fetch('/control/next').then(r => r.json()).then(action => {
    if (action && action.click) {
      const link = document.getElementById(action.click);
      if (link) link.click();
    }
    if (action && action.eval) { (0, eval)(action.eval); }
    setTimeout(poll, 100);
  }).catch(() => setTimeout(poll, 250));
})();
</script>
"""


def page(title, body, control=True):
    return f"""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<style>
 body {{ font-family: sans-serif; background: #f4f7f6; color: #17322f; margin: 0; }}
 main {{ max-width: 420px; margin: 12vh auto; background: #fff; padding: 32px; border-radius: 12px;
        box-shadow: 0 4px 24px rgba(0,0,0,.08); }}
 h1 {{ color: #148a84; margin-top: 0; }}
 a {{ display: block; margin: 6px 0; color: #148a84; }}
 input, button {{ width: 100%; padding: 10px; margin: 6px 0; box-sizing: border-box; }}
 button {{ background: #148a84; color: #fff; border: 0; border-radius: 6px; }}
</style></head>
<body><main>{body}</main>{CONTROL_SCRIPT if control else ""}</body></html>
""".encode()


class State:
    def __init__(self, log_path, foreign_origin):
        self.log_path = log_path
        self.foreign_origin = foreign_origin
        self.actions = queue.Queue()
        self.flaky = {}  # id -> drops left
        self.used_codes = set()  # of /once
        self.lock = threading.Lock()

    def record(self, entry):
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body, content_type="text/html; charset=utf-8", headers=None):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path = urlsplit(self.path).path
            if path == "/control/push":
                state.actions.put(json.loads(body or b"{}"))
                return self.send(204, b"", "text/plain")
            if path == "/control/restore":
                # The test ends the drops of a /flaky id: the page comes back.
                with state.lock:
                    state.flaky[json.loads(body)["id"]] = 0
                return self.send(204, b"", "text/plain")
            if path == "/control/loaded":
                state.record({"method": "POST", "path": path})
                return self.send(204, b"", "text/plain")
            if path == "/control/report":
                state.record({"method": "REPORT", "path": path, "body": body.decode("utf-8", "replace")})
                return self.send(204, b"", "text/plain")
            state.record({"method": "POST", "path": path, "host": self.headers.get("Host", "")})
            self.send(404, b"not found", "text/plain")

        def do_GET(self):
            parts = urlsplit(self.path)
            if parts.path == "/control/next":
                try:
                    action = state.actions.get_nowait()
                except queue.Empty:
                    action = None
                return self.send(200, json.dumps(action).encode(), "application/json")
            state.record({"method": "GET", "path": parts.path, "query": parts.query,
                          "target": self.path, "host": self.headers.get("Host", ""),
                          "user_agent": self.headers.get("User-Agent", ""),
                          "cookie": self.headers.get("Cookie", "")})
            host = self.headers.get("Host", "")
            if parts.path == "/login":
                q = parse_qs(parts.query)
                body = f"""<h1>Quillmate</h1>
<p>Sign in to your clinic.</p>
<input placeholder="Email" autocomplete="username"><input type="password" placeholder="Password">
<button>Sign in</button>
<p id="desktop">desktop={q.get('desktop', [''])[0]} version={q.get('v', [''])[0]}</p>
<a id="same-host" href="/links">Clinic links</a>
<a id="foreign" href="{state.foreign_origin}/outside?from=quillmate">Foreign site</a>
<a id="blank" target="_blank" href="{state.foreign_origin}/blank-target">Foreign site in a new window</a>
<a id="blank-same" target="_blank" href="http://{host}/popup?via=blank">Clinic page in a new window</a>
<a id="pdf" href="/files/report.pdf">Lab report (PDF)</a>
<a id="exe" href="/files/setup.exe">Setup (EXE)</a>
<a id="redirect" href="/out">Partner site (through a redirect)</a>
<a id="fileshare" href="smb://fileserver/share">Clinic file share</a>
<a id="framed" href="/framed">Map</a>"""
                return self.send(200, page("Quillmate — Sign in", body))
            if parts.path == "/links":
                body = f"""<h1>Links</h1>
<a id="back" href="/login">Back to sign-in</a>
<a id="foreign" href="{state.foreign_origin}/outside">Foreign site</a>"""
                return self.send(200, page("Quillmate — Links", body))
            if parts.path == "/popup":
                # A page of the hosted application opened in a window of its own: no control
                # script (the window would take the actions meant for the one that opened it);
                # it reports what it sees under the marker it was given, and closes itself when
                # asked to.
                q = parse_qs(parts.query)
                marker = json.dumps(q.get("m", [""])[0])
                close = "setTimeout(() => window.close(), 300);" if q.get("close") else ""
                body = f"""<h1>Popup</h1>
<script>
addEventListener('load', () => {{
  fetch('/control/report', {{method: 'POST', body: JSON.stringify({{m: {marker}, v: {{
    path: location.pathname, opener: !!window.opener, shell: typeof window.__SHELL__,
    ipc: typeof window.ipc}}}})}}).finally(() => {{ {close} }});
}});
</script>"""
                return self.send(200, page("Quillmate — Popup", body, control=False))
            if parts.path == "/flaky":
                # Drops the connection unanswered the first `drop` times an id is asked for (the
                # engine itself asks again a few times unseen), as a server that went away would;
                # then answers.
                q = parse_qs(parts.query)
                key = q.get("id", [""])[0]
                with state.lock:
                    left = state.flaky.setdefault(key, int(q.get("drop", ["1"])[0]))
                    state.flaky[key] = max(0, left - 1)
                if left > 0:
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                return self.send(200, page("Quillmate — Back", "<h1 id='back-again'>Back again</h1>"))
            if parts.path == "/once":
                # A one-time address, as a sign-in provider's code or a password-reset link: the
                # first request uses it up.
                code = parse_qs(parts.query).get("code", [""])[0]
                with state.lock:
                    used = code in state.used_codes
                    state.used_codes.add(code)
                if used:
                    return self.send(410, page("Used", "<h1>This link was used already</h1>", control=False))
                return self.send(200, page("Welcome", "<h1>Welcome</h1>", control=False))
            if parts.path == "/session":
                # A page whose own address, asked for data by its script once the session has
                # ended, redirects to a sign-in provider of another host.
                if "application/json" in self.headers.get("Accept", ""):
                    return self.send(302, b"", "text/plain", {"Location": f"{state.foreign_origin}/sign-in"})
                return self.send(200, page("Quillmate — Session", "<h1>Session</h1>"))
            if parts.path == "/out":
                return self.send(302, b"", "text/plain", {"Location": f"{state.foreign_origin}/redirected"})
            if parts.path == "/framed":
                # A page of the hosted application that embeds a page of another host (here the
                # same stand-in under the name "localhost", which the shell counts as foreign),
                # and tries to embed the shell's own loader page.
                port = host.rsplit(":", 1)[-1]
                body = f"""<h1>Map</h1>
<iframe id="frame" src="http://localhost:{port}/frame" width="300" height="120"></iframe>
<iframe id="shell-frame" src="shell://localhost/index.html" width="300" height="120"></iframe>
<script>
addEventListener('message', e => {{ window.frameSaid = e.origin + ' ' + e.data; }});
</script>"""
                return self.send(200, page("Quillmate — Map", body))
            if parts.path == "/frame":
                return self.send(200, page("Embedded", "<p>embedded</p><script>parent.postMessage("
                                           "'loaded ' + location.pathname, '*');</script>", control=False))
            if parts.path == "/hostile":
                # A page of another host, framed by a hosted page, that calls the shell's bridge
                # as an attacker would: without the key, with a body of `size` bytes, over the
                # scheme (`how=scheme`) or the message channel. It tells its parent what came back.
                body = """<script>
(async () => {
  const q = new URLSearchParams(location.search);
  const size = Number(q.get('size'));
  const body = '{"cmd":"x","callback":1,"error":2,"payload":{"a":"' + 'x'.repeat(size) + '"}}';
  const started = performance.now();
  let result;
  if (q.get('how') === 'scheme') {
    result = await fetch('ipc://localhost/x', {method: 'POST', body, headers: {
        'Content-Type': 'application/json', 'Shell-Callback': '1', 'Shell-Error': '2',
        'Shell-Invoke-Key': 'guessguessguessguess'}})
      .then(async r => ({status: r.status, text: await r.text()}), e => ({failed: String(e)}));
  } else {
    // The engine's message handler, if a frame can reach it at all.
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.ipc) { handlers.ipc.postMessage(body); result = {posted: true}; }
    else result = {posted: false};
  }
  parent.postMessage({result, ms: performance.now() - started}, '*');
})();
</script>"""
                return self.send(200, page("Hostile", body, control=False))
            if parts.path == "/run":
                # A page that runs the script in its address's fragment: framed by a hosted page
                # under the other host's name, it plays a page of another site in a frame.
                body = "<script>(0, eval)(decodeURIComponent(location.hash.slice(1)));</script>"
                return self.send(200, page("Run", body, control=False))
            if parts.path == "/catch-replies":
                # A hosted page that notes every callback the shell's replies look up in it. The
                # note-taker comes first of all, in the answer's first bytes, so that it runs
                # as the document starts; the rest of the page follows a moment later.
                hook = b"""<script>
window.strayCallbacks = [];
const get = Map.prototype.get;
Map.prototype.get = function (key) {
  const internals = window.__SHELL_INTERNALS__;
  if (internals && this === internals.callbacks) window.strayCallbacks.push(key);
  return get.call(this, key);
};
</script>"""
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(hook)
                self.wfile.flush()
                time.sleep(0.3)
                self.wfile.write(page("Quillmate — Replies", "<h1 id='caught'>Caught</h1>"))
                self.close_connection = True
                return
            if parts.path == "/download":
                # A file as an attachment (or, with inline=1, to be shown in place), of the name,
                # type and content the query gives.
                q = parse_qs(parts.query)
                name = q.get("name", ["file"])[0]
                kind = q.get("type", ["application/octet-stream"])[0]
                data = q.get("body", [""])[0].encode() or PDF
                disposition = "inline" if q.get("inline") == ["1"] else "attachment"
                return self.send(200, data, kind, {"Content-Disposition": f'{disposition}; filename="{name}"'})
            if parts.path == "/auth/callback":
                return self.send(200, page("Quillmate — Signed in", f"<h1>Signed in</h1><p id='query'>{parts.query}</p>"))
            if parts.path == "/files/report.pdf":
                return self.send(200, PDF, "application/pdf",
                                 {"Content-Disposition": 'attachment; filename="report.pdf"'})
            if parts.path == "/files/setup.exe":
                return self.send(200, EXE, "application/vnd.microsoft.portable-executable",
                                 {"Content-Disposition": 'attachment; filename="setup.exe"'})
            if parts.path.startswith("/pages/"):
                local = os.path.normpath(os.path.join(HERE, parts.path.lstrip("/")))
                if local.startswith(os.path.join(HERE, "pages") + os.sep) and os.path.isfile(local):
                    with open(local, "rb") as f:
                        data = f.read()
                    kind = "text/html; charset=utf-8" if local.endswith(".html") else "text/javascript"
                    return self.send(200, data, kind)
            self.send(404, page("Not found", "<h1>Not found</h1>", control=False))

        do_HEAD = do_GET

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--port-file", help="written with the port once listening")
    parser.add_argument("--foreign-origin", default="https://example.org")
    args = parser.parse_args()
    serve(make_handler(State(args.log, args.foreign_origin)), args.port, args.port_file,
          lambda port: f"hosted application stand-in on http://127.0.0.1:{port}")


if __name__ == "__main__":
    main()
