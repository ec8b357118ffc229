#!/usr/bin/env python3
"""Makes a throw-away certificate authority and server certificates for the https stand-in,
with openssl. Nothing here is trusted anywhere unless a test points a client at `ca.pem`
(for libcurl on OpenSSL: SSL_CERT_FILE).

In --out:
  ca.pem                          the authority's certificate
  server.pem, server.key          from the authority, for 127.0.0.1 and localhost
  other-host.pem, other-host.key  from the authority, for another host name only
  self-signed.pem, self-signed.key  for 127.0.0.1, signed by nobody the client knows
"""
import argparse
import os
import subprocess

KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def server_extensions(hosts):
    names = ",".join(("IP:" if h.replace(".", "").isdigit() else "DNS:") + h for h in hosts)
    return f"subjectAltName={names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"


def issue(out, name, hosts):
    """A server certificate from the authority in `out`."""
    with open(os.path.join(out, name + ".ext"), "w") as f:
        f.write(server_extensions(hosts))
    openssl("req", "-new", *KEY, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + hosts[0],
            cwd=out)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem", cwd=out)


def make_test_ca(out):
    os.makedirs(out, exist_ok=True)
    openssl("req", "-x509", *KEY, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Quillmate test authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=out)
    issue(out, "server", ["127.0.0.1", "localhost"])
    issue(out, "other-host", ["updates.elsewhere.test"])
    openssl("req", "-x509", *KEY, "-keyout", "self-signed.key", "-out", "self-signed.pem", "-days", "2",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", cwd=out)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    make_test_ca(parser.parse_args().out)


if __name__ == "__main__":
    main()
