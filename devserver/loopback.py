"""What the stand-ins share: a threaded server on 127.0.0.1 only, announcing its port."""
import os
import ssl
import sys
from http.server import ThreadingHTTPServer


def serve(handler, port, port_file, describe, tls=None, on_tls_failure=None):
    """Serves until interrupted. `describe(port)` is the line printed once listening; the port
    also goes to `port_file` (written atomically) so that callers can wait for it.

    With `tls` (certificate chain file, key file) the server speaks https only. A handshake
    happens on its connection's own thread, so a client that refuses the certificate holds up
    nobody else; `on_tls_failure(text)` hears about each one that fails."""

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            error = sys.exc_info()[1]
            if tls and isinstance(error, (ssl.SSLError, ConnectionError)):
                if on_tls_failure:
                    on_tls_failure(str(error))
                return
            super().handle_error(request, client_address)

    server = Server(("127.0.0.1", port), handler)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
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
