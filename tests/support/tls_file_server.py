"""Serves the files of a directory over TLS on a loopback port, with a throwaway test CA.

Usage: tls_file_server.py --root DIR --certs DIR
Writes <certs>/ca.pem (the CA to trust) and prints "listening <port>" once ready.
Routes:
  GET /files/<name>            the file, with its content-length
  GET /chunked/<name>          the file, chunked, announcing no length
  GET /announce/<n>/<name>     the file, announcing a content-length of n
  GET /redirect/<k>/<route>    302 to /redirect/<k-1>/<route> (a path only), then to /<route>
  GET /to-http/<name>          302 to the same file over plain http
  GET /endless                 zeros, chunked, announcing no length, until the client goes
  GET /stall                   the head of a chunked answer, then nothing
  GET /drip                    one byte every 0.2 s, chunked, until the client goes
anything else: 404.
"""

import argparse
import http.server
import os
import ssl
import subprocess
import sys
import time


def make_certificates(certs):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca = os.path.join(certs, "ca.key"), os.path.join(certs, "ca.pem")
    key, csr = os.path.join(certs, "server.key"), os.path.join(certs, "server.csr")
    cert, ext = os.path.join(certs, "server.pem"), os.path.join(certs, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=velmor test CA")
    openssl("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--certs", required=True)
    args = parser.parse_args()
    cert, key = make_certificates(args.certs)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def read(self, name):
            path = os.path.join(args.root, os.path.basename(name))
            if not os.path.isfile(path):
                return None
            with open(path, "rb") as f:
                return f.read()

        def answer(self, status, headers=(), body=b""):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            if not any(name.lower() in ("content-length", "transfer-encoding")
                       for name, _ in headers):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body:
                self.wfile.write(body)

        def do_GET(self):
            parts = self.path.lstrip("/").split("/")
            kind = parts[0]
            if kind == "redirect" and len(parts) >= 3:
                left = int(parts[1])
                rest = "/".join(parts[2:])
                target = "/" + rest if left == 0 else f"/redirect/{left - 1}/{rest}"
                return self.answer(302, [("Location", target)])
            if kind == "to-http" and len(parts) == 2:
                port = self.server.server_address[1]
                return self.answer(302, [("Location", f"http://127.0.0.1:{port}/files/{parts[1]}")])
            if kind in ("endless", "stall", "drip") and len(parts) == 1:
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.flush()
                if kind == "stall":
                    time.sleep(3600)
                chunk = b"\0" * (1 << 20) if kind == "endless" else b"\0"
                while True:
                    self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                    if kind == "drip":
                        self.wfile.flush()
                        time.sleep(0.2)
            body = self.read(parts[-1]) if len(parts) >= 2 else None
            if body is None:
                return self.answer(404)
            if kind == "files":
                return self.answer(200, [("Content-Type", "application/octet-stream")], body)
            if kind == "announce" and len(parts) == 3:
                self.send_response(200)
                self.send_header("Content-Length", parts[1])
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True
                return None
            if kind == "chunked":
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                step = 1 << 20
                for start in range(0, len(body), step):
                    chunk = body[start:start + step]
                    self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
                return None
            return self.answer(404)

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # a client that stops reading (a refused download) is expected here

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, BrokenPipeError):
        pass


if __name__ == "__main__":
    sys.exit(main())
