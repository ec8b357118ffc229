"""What the stand-ins share: a threaded server on 127.0.0.1 only, announcing its port."""
import os
from http.server import ThreadingHTTPServer


def serve(handler, port, port_file, describe):
    """Serves until interrupted. `describe(port)` is the line printed once listening; the port
    also goes to `port_file` (written atomically) so that callers can wait for it."""
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    port = server.server_address[1]
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(port_file + ".tmp", port_file)
    print(describe(port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
