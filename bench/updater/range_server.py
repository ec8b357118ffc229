#!/usr/bin/env python3
"""A file server on 127.0.0.1 for the download benchmark: Range with If-Range and a strong
ETag, and links that break. GET /<name> serves <dir>/<name>; GET /cut<k>/<run>/<name> serves the
same file, but the first k requests of that path end their connection early, the i-th after
(i+1)/(k+1) of the file, as a flaky link cuts a transfer."""
import argparse
import os
import re
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    counts = {}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            cut = re.match(r"^/cut(\d+)/[^/]+/(.+)$", self.path)
            name = cut.group(2) if cut else self.path.lstrip("/")
            path = os.path.join(args.dir, os.path.basename(name))
            if not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            size = os.path.getsize(path)
            etag = '"%x-%x"' % (size, int(os.path.getmtime(path)))
            start = 0
            ranged = re.match(r"^bytes=(\d+)-$", self.headers.get("Range", ""))
            if ranged and self.headers.get("If-Range", etag) == etag and int(ranged.group(1)) < size:
                start = int(ranged.group(1))
            end = size
            if cut:
                with lock:
                    nth = counts.get(self.path, 0)
                    counts[self.path] = nth + 1
                k = int(cut.group(1))
                if nth < k:
                    end = max(start, size * (nth + 1) // (k + 1))
            self.send_response(206 if start else 200)
            if start:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
            self.send_header("Content-Length", str(size - start))
            self.send_header("ETag", etag)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            with open(path, "rb") as f:
                if end > start:
                    self.connection.sendfile(f, start, end - start)
            if end < size:
                # The link drops: no more bytes, and the connection goes.
                self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".part", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
