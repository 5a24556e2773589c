"""HTTPS server on loopback for marketplace tests.

Usage: marketplace_https_server.py <root> <cert.pem> <key.pem>
Prints "listening <port>" once it serves. Routes:
  GET /files/<path>            the file <root>/<path>
  GET /slow/<path>             appends "slow <path>" to <root>/.requests, waits until
                               <root>/.release exists, then serves the file
  GET /declare/<n>             a 200 head declaring Content-Length <n>, then no body
  GET /redirect/<k>/<path>     k > 0: 302 to /redirect/<k-1>/<path>; k = 0: the file
  GET /plain-redirect/<path>   302 to the same file over plain http
  GET|POST /git/<repo>/...     git http-backend with GIT_PROJECT_ROOT=<root>/git
  GET|POST /slow-git/<repo>/... appends "slow-git <repo>/..." to <root>/.requests, waits as
                               /slow/ does, then answers as /git/
Every request line is appended to <root>/.requests.
"""

import http.server
import os
import ssl
import subprocess
import sys
import time

ROOT = sys.argv[1]


def log(line):
    with open(os.path.join(ROOT, ".requests"), "a") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_bytes(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve_file(self, relative):
        path = os.path.join(ROOT, relative)
        if not os.path.isfile(path):
            self.send_bytes(404, b"missing")
            return
        with open(path, "rb") as f:
            self.send_bytes(200, f.read())

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        path, _, query = self.path.partition("?")
        log(self.command + " " + path)
        if path.startswith("/git/"):
            return self.git(path[len("/git"):], query)
        if path.startswith("/slow-git/"):
            log("slow-git " + path[len("/slow-git/"):])
            self.wait_for_release()
            return self.git(path[len("/slow-git"):], query)
        if path.startswith("/files/"):
            return self.serve_file(path[len("/files/"):])
        if path.startswith("/slow/"):
            log("slow " + path[len("/slow/"):])
            self.wait_for_release()
            return self.serve_file(path[len("/slow/"):])
        if path.startswith("/declare/"):
            self.send_response(200)
            self.send_header("Content-Length", path[len("/declare/"):])
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
            return
        if path.startswith("/redirect/"):
            count, _, rest = path[len("/redirect/"):].partition("/")
            if int(count) == 0:
                return self.serve_file(rest)
            return self.send_bytes(302, b"", [("Location", "/redirect/%d/%s" % (int(count) - 1, rest))])
        if path.startswith("/plain-redirect/"):
            target = "http://127.0.0.1:%d/files/%s" % (self.server.server_port, path[len("/plain-redirect/"):])
            return self.send_bytes(302, b"", [("Location", target)])
        self.send_bytes(404, b"unknown route")

    def wait_for_release(self):
        deadline = time.time() + 120
        while not os.path.exists(os.path.join(ROOT, ".release")) and time.time() < deadline:
            time.sleep(0.01)

    def git(self, path_info, query):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": os.path.join(ROOT, "git"),
            "GIT_HTTP_EXPORT_ALL": "1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path_info,
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": "127.0.0.1",
        }
        for name in ("Git-Protocol", "Content-Encoding"):
            if self.headers.get(name):
                env["HTTP_" + name.upper().replace("-", "_")] = self.headers[name]
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        status = 200
        headers = []
        for line in head.split(b"\r\n"):
            name, _, value = line.decode().partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_bytes(status, payload, headers)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("listening %d" % server.server_port, flush=True)
server.serve_forever()
