#!/usr/bin/env python3
"""A real HTTPS server on 127.0.0.1 for the launcher's tests.

It makes its own test certificate authority and a server certificate for the
names it is given (openssl command line), listens on a free port and prints
"PORT <n>" once it accepts connections. What it answers is read from a route
table, a JSON file that the test may rewrite at any time (it is read anew for
every request):

    { "/path": { "status": 200,
                 "headers": [["Name", "value"], ...],
                 "body_file": "/abs/file",       # or "body": "text"
                 "delay": 0.0,                   # seconds before the head is sent
                 "length": "exact" | "none" | "chunked" | <announced number>,
                 "chunk": 16384,                 # bytes per write
                 "interval": 0.0,                # seconds between writes (trickle)
                 "stall_after": <bytes>, "stall": <seconds>,
                 "close_after": <bytes> } }

A key "//host/path" matches only that host and wins over "/path"; a key with a
query string wins over its bare path. Unknown paths answer 404. "length":
"none" ends the body by closing the connection. Every request is appended to
the log file as one JSON line: method, host, path and headers. The server
ends when its standard input reaches its end.
"""
import argparse
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_certificates(folder, names):
    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, cert = os.path.join(folder, "server.key"), os.path.join(folder, "server.pem")
    if os.path.exists(cert):
        return cert, key
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *curve, "-keyout", ca_key, "-out", ca_cert, "-days", "3",
        "-subj", "/CN=Karvo Test Authority",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(folder, "server.csr")
    run("req", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=karvo test server")
    alt = ",".join(["IP:127.0.0.1"] + ["DNS:" + n for n in names])
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=" + alt + "\n")
    run("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "3", "-extfile", ext)
    return cert, key


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "karvo-test"
    sys_version = ""

    def log_message(self, *args):
        pass

    def route(self):
        try:
            with open(self.server.routes_file) as f:
                table = json.load(f)
        except (OSError, ValueError):
            table = {}
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        path = self.path
        bare = path.split("?")[0]
        for key in ("//" + host + path, "//" + host + bare, path, bare):
            if key in table:
                return table[key]
        return {"status": 404}

    def record(self):
        entry = {"method": self.command, "host": self.headers.get("Host", ""), "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()]}
        with self.server.log_lock, open(self.server.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def do_GET(self):
        self.answer(with_body=True)

    def do_HEAD(self):
        self.answer(with_body=False)

    def answer(self, with_body):
        self.record()
        r = self.route()
        if "body_file" in r:
            with open(r["body_file"], "rb") as f:
                body = f.read()
        else:
            body = r.get("body", "").encode()
        status = int(r.get("status", 200))
        if r.get("delay"):
            time.sleep(float(r["delay"]))
        length = r.get("length", "exact")
        self.send_response(status)
        for name, value in r.get("headers", []):
            self.send_header(name, value)
        no_body = status in (204, 304) or status < 200
        if not no_body:
            if length == "exact":
                self.send_header("Content-Length", str(len(body)))
            elif length == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
            elif length == "none":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(int(length)))
        self.end_headers()
        self.wfile.flush()
        if not with_body or no_body:
            return
        try:
            self.send_body(r, body, length == "chunked")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def send_body(self, r, body, chunked):
        chunk = int(r.get("chunk", 16384))
        interval = float(r.get("interval", 0))
        stall_after = r.get("stall_after")
        close_after = r.get("close_after")
        sent = 0
        while sent < len(body):
            end = min(len(body), sent + chunk)
            if stall_after is not None and sent < stall_after < end:
                end = stall_after
            if close_after is not None and sent < close_after < end:
                end = close_after
            piece = body[sent:end]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)
            self.wfile.flush()
            sent = end
            if close_after is not None and sent >= close_after:
                self.close_connection = True
                return
            if stall_after is not None and sent == stall_after:
                time.sleep(float(r.get("stall", 0)))
            if interval:
                time.sleep(interval)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up are part of the tests

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return  # a client that refuses the certificate
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--names", default="")
    args = parser.parse_args()
    names = [n for n in args.names.split(",") if n]
    cert, key = make_certificates(args.dir, names)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.routes_file = args.routes
    server.log_file = args.log
    server.log_lock = threading.Lock()
    # The test holds the other end of standard input: when it ends, however it
    # ends, so does the server.
    def watch_parent():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
