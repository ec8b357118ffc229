#!/usr/bin/env python3
"""Local stand-in of the update service, on 127.0.0.1 only.

GET /downloads/latest.json answers 204 (no update) unless --offer names a release directory
holding `latest.json`; every other path is served from that directory. With --parts N a package
body goes out in N parts a short pause apart, as a slow network delivers it; --manifest-delay
holds each check's answer back, --package-delay each package's first byte. Requests are logged as
JSON lines to --log. A file "<name>.location" beside (or instead of) a file answers GET
/<name> with a 302 to the address it holds. With --tls it speaks https with the given
certificate; a client that refuses the certificate is logged as {"tls_error": <text>}.
"""
import argparse
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

from loopback import serve


def make_logger(log_path):
    lock = threading.Lock()

    def log(record):
        with lock, open(log_path, "a") as f:
            f.write(json.dumps(record) + "\n")

    return log


def make_handler(release_dir, log, parts=1, manifest_delay=0.0, package_delay=0.0):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body=b"", content_type="application/octet-stream"):
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command == "HEAD" or status == 204:
                return
            if content_type == "application/octet-stream" and package_delay:
                self.wfile.flush()
                time.sleep(package_delay)
            if parts <= 1 or content_type != "application/octet-stream" or len(body) < parts:
                self.wfile.write(body)
                return
            size = -(-len(body) // parts)
            for start in range(0, len(body), size):
                if start:
                    time.sleep(0.15)
                self.wfile.write(body[start:start + size])
                self.wfile.flush()

        def do_GET(self):
            path = urlsplit(self.path).path
            log({"path": path, "target": self.path, "user_agent": self.headers.get("User-Agent", ""),
                 "accept": self.headers.get("Accept", "")})
            if path == "/downloads/latest.json" and manifest_delay:
                time.sleep(manifest_delay)
            if release_dir is None:
                return self.send(204)
            name = "latest.json" if path == "/downloads/latest.json" else path.lstrip("/")
            local = os.path.normpath(os.path.join(release_dir, name))
            if local.startswith(os.path.abspath(release_dir) + os.sep) and os.path.isfile(local + ".location"):
                with open(local + ".location") as f:
                    location = f.read().strip()
                self.send_response(302)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if not local.startswith(os.path.abspath(release_dir) + os.sep) or not os.path.isfile(local):
                return self.send(404, b"not found", "text/plain")
            with open(local, "rb") as f:
                data = f.read()
            self.send(200, data, "application/json" if local.endswith(".json") else "application/octet-stream")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--offer", help="release directory with latest.json and the package")
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--port-file")
    parser.add_argument("--parts", type=int, default=1, help="send each package in this many parts")
    parser.add_argument("--manifest-delay", type=float, default=0.0, help="seconds before answering a check")
    parser.add_argument("--package-delay", type=float, default=0.0,
                        help="seconds between a package's headers and its first byte")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="speak https with this certificate")
    args = parser.parse_args()
    release = os.path.abspath(args.offer) if args.offer else None
    log = make_logger(args.log)
    scheme = "https" if args.tls else "http"
    serve(make_handler(release, log, args.parts, args.manifest_delay, args.package_delay), args.port, args.port_file,
          lambda port: f"update service stand-in on {scheme}://127.0.0.1:{port} "
                       f"({'offering ' + release if release else 'no update'})",
          tls=args.tls, on_tls_failure=lambda text: log({"tls_error": text}))


if __name__ == "__main__":
    main()
