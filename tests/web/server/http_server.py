#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Loopback HTTP server for the web request tests.

Socket level on purpose: it sees every request byte for byte as the client sent it and can
misbehave on demand. The behaviour of an answer is chosen by the request path:

  /echo[/...]            200, the body is the raw request (request line, headers, body) as received
  /status/<code>         answers with that status code, body "status <code>"
  /headers?h=<line>&...  200 with each percent-decoded <line> added as a response header line
  /long-headers/<n>      200 with about <n> bytes of headers, the last of them the line
                         "Set-Cookie: zvlong=tail; path=/echo/zvlong"
  /bytes/<hex>           200, the body is the bytes the hex digits spell (zero bytes allowed)
  /big/<n>               200, <n> bytes, byte i is i % 251 (served at loopback speed)
  /chunked/<n>           200, the same <n> bytes in chunked transfer encoding
  /drip/<n>              200, <n> bytes "0123456789..." sent one byte per write, 2 ms apart
  /close-mid-body/<n>    announces 2*<n> bytes, sends <n> bytes "x", then closes
  /silent                reads the request and never answers (holds the connection up to 10 min)
  /redirect/<n>          302 to /redirect/<n-1>; /redirect/0 acts as /echo
  /redirect-to?<url>     302 to the percent-decoded <url>, the body "moved to <url>"
  /seen/<token>          body "1" when an earlier request line held <token>, otherwise "0"
  /tls-seen/<token>      the same for requests that came in over the TLS port
  /tls-hellos            the number of TLS handshakes begun on the TLS port so far
  /conn-requests         the number of requests this connection has carried, this one included

A second port speaks TLS with a self-signed certificate that no client trusts (test-tls.crt), so
a verifying client never gets as far as a request there; requests that do arrive are recorded
for /tls-seen. A request whose first bytes on that port are not a TLS handshake is recorded
as "plain:<request line>".

Usage: http_server.py --port-file FILE --tls-port-file FILE
Writes each chosen port (loopback, picked by the system) into its file once it listens.
"""

import argparse
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))

_seen_lock = threading.Lock()
_seen_plain = []  # request lines received on the HTTP port
_seen_tls = []  # request lines received on the TLS port ("plain:..." for a non-TLS client)
_tls_hellos = [0]  # handshakes begun on the TLS port

BIG_PERIOD = 251
BIG_CHUNK = bytes(i % BIG_PERIOD for i in range(BIG_PERIOD)) * 4096  # ~1 MB, period-aligned
DRIP_DELAY = 0.002
SILENT_HOLD = 600.0


def _record(store, line):
    with _seen_lock:
        store.append(line)
        if len(store) > 100000:
            del store[: len(store) // 2]


def _was_seen(store, token):
    with _seen_lock:
        return any(token in line for line in store)


class Connection:
    """One client connection: reads raw requests, writes raw answers."""

    def __init__(self, sock, store):
        self.sock = sock
        self.store = store
        self.pending = b""
        self.served = 0

    def read_request(self):
        """The raw bytes of the next request (headers and body), or None at end of stream."""
        while b"\r\n\r\n" not in self.pending:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.pending += data
            if len(self.pending) > 1 << 20:
                return None
        head_end = self.pending.index(b"\r\n\r\n") + 4
        head = self.pending[:head_end]
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, sep, value = line.partition(b":")
            if sep and name.strip().lower() == b"content-length":
                try:
                    length = max(0, int(value.strip()))
                except ValueError:
                    length = 0
        while len(self.pending) < head_end + length:
            data = self.sock.recv(65536)
            if not data:
                break
            self.pending += data
        raw = self.pending[: head_end + length]
        self.pending = self.pending[head_end + length:]
        return raw

    def send_answer(self, status, body, extra_headers=(), reason=None):
        reason = reason or {200: "OK", 302: "Found", 404: "Not Found"}.get(status, "Status")
        lines = ["HTTP/1.1 %d %s" % (status, reason), "Content-Length: %d" % len(body)]
        lines += list(extra_headers)
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        self.sock.sendall(head + body)

    def serve(self):
        while True:
            raw = self.read_request()
            if raw is None:
                return
            self.served += 1
            request_line = raw.split(b"\r\n", 1)[0].decode("latin-1")
            _record(self.store, request_line)
            parts = request_line.split(" ")
            target = parts[1] if len(parts) >= 2 else "/"
            # Asked as a proxy: answered like any request, then the connection ends (a client may
            # otherwise reuse it for a later request through another proxy).
            proxied = target.startswith("http://") or target.startswith("https://")
            if proxied:
                target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
            if not self.answer(raw, target) or proxied:
                return
            head = raw.split(b"\r\n\r\n", 1)[0].lower()
            if b"\r\nconnection: close" in head:
                return

    def answer(self, raw, target):
        """Answers one request; False when the connection is to be closed afterwards."""
        path, _, query = target.partition("?")
        segments = path.split("/")
        kind = segments[1] if len(segments) > 1 else ""
        arg = segments[2] if len(segments) > 2 else ""

        def number(default=0):
            try:
                return max(0, int(arg))
            except ValueError:
                return default

        if kind == "echo":
            self.send_answer(200, raw, ["Content-Type: application/octet-stream"])
        elif kind == "status":
            code = number(200) or 200
            self.send_answer(code, b"status %d" % code)
        elif kind == "headers":
            extra = [
                urllib.parse.unquote(value, encoding="latin-1")
                for key, value in urllib.parse.parse_qsl(query, keep_blank_values=True, encoding="latin-1")
                if key == "h"
            ]
            extra = [line for line in extra if "\r" not in line and "\n" not in line]
            self.send_answer(200, b"ok", extra)
        elif kind == "long-headers":
            total = number(4096)
            extra = []
            size = 0
            i = 0
            while size < total:
                line = "X-Filler-%04d: %s" % (i, "f" * 60)
                extra.append(line)
                size += len(line) + 2
                i += 1
            extra.append("Set-Cookie: zvlong=tail; path=/echo/zvlong")
            self.send_answer(200, b"long", extra)
        elif kind == "bytes":
            try:
                body = bytes.fromhex(arg)
            except ValueError:
                body = b""
            self.send_answer(200, body)
        elif kind == "big":
            self.send_big(number())
        elif kind == "chunked":
            self.send_chunked(number())
        elif kind == "drip":
            self.send_drip(number())
        elif kind == "close-mid-body":
            n = number()
            head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (2 * n)
            self.sock.sendall(head.encode("latin-1") + b"x" * n)
            time.sleep(0.05)
            return False
        elif kind == "silent":
            self.sock.settimeout(SILENT_HOLD)
            try:
                while self.sock.recv(65536):
                    pass
            except OSError:
                pass
            return False
        elif kind == "redirect":
            n = number()
            if n == 0:
                self.send_answer(200, raw, ["Content-Type: application/octet-stream"])
            else:
                self.send_answer(302, b"", ["Location: /redirect/%d" % (n - 1)])
        elif kind == "redirect-to":
            location = urllib.parse.unquote(query, encoding="latin-1")
            if "\r" in location or "\n" in location:
                location = "/"
            self.send_answer(302, b"moved to " + location.encode("latin-1"), ["Location: " + location])
        elif kind == "seen":
            # The seen request itself is already recorded: look at the ones before it.
            with _seen_lock:
                earlier = list(self.store[:-1])
            self.send_answer(200, b"1" if any(arg in line for line in earlier) else b"0")
        elif kind == "tls-seen":
            self.send_answer(200, b"1" if _was_seen(_seen_tls, arg) else b"0")
        elif kind == "tls-hellos":
            with _seen_lock:
                count = _tls_hellos[0]
            self.send_answer(200, b"%d" % count)
        elif kind == "conn-requests":
            self.send_answer(200, b"%d" % self.served)
        elif kind == "ping":
            self.send_answer(200, b"pong")
        else:
            self.send_answer(404, b"no such behaviour")
        return True

    def send_big(self, n):
        head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n" % n
        self.sock.sendall(head.encode("latin-1"))
        view = memoryview(BIG_CHUNK)
        left = n
        while left > 0:
            part = min(left, len(BIG_CHUNK))
            self.sock.sendall(view[:part])
            left -= part

    def send_chunked(self, n):
        head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        self.sock.sendall(head.encode("latin-1"))
        sent = 0
        size = 1000
        while sent < n:
            part = min(size, n - sent)
            data = bytes((sent + i) % BIG_PERIOD for i in range(part))
            self.sock.sendall(b"%x\r\n" % part + data + b"\r\n")
            sent += part
        self.sock.sendall(b"0\r\n\r\n")

    def send_drip(self, n):
        head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n
        self.sock.sendall(head.encode("latin-1"))
        for i in range(n):
            time.sleep(DRIP_DELAY)
            self.sock.sendall(b"%d" % (i % 10))


def _handle_plain(sock):
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Connection(sock, _seen_plain).serve()
    except OSError:
        pass
    finally:
        sock.close()


def _handle_tls(sock, context):
    try:
        sock.settimeout(30)
        first = sock.recv(1, socket.MSG_PEEK)
        if first and first[0] != 0x16:
            line = b""
            while b"\r\n" not in line and len(line) < 8192:
                data = sock.recv(1024)
                if not data:
                    break
                line += data
            _record(_seen_tls, "plain:" + line.split(b"\r\n", 1)[0].decode("latin-1"))
            return
        with _seen_lock:
            _tls_hellos[0] += 1
        with context.wrap_socket(sock, server_side=True) as tls:
            tls.settimeout(30)
            Connection(tls, _seen_tls).serve()
    except (OSError, ssl.SSLError):
        pass
    finally:
        sock.close()


def _listen():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    return server


def _accept_loop(server, handler):
    while True:
        sock, _ = server.accept()
        threading.Thread(target=handler, args=(sock,), daemon=True).start()


def _write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--tls-port-file", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(HERE, "test-tls.crt"), os.path.join(HERE, "test-tls.key"))

    plain = _listen()
    tls = _listen()
    threading.Thread(target=_accept_loop, args=(tls, lambda s: _handle_tls(s, context)), daemon=True).start()
    _write_port(args.tls_port_file, tls.getsockname()[1])
    _write_port(args.port_file, plain.getsockname()[1])
    _accept_loop(plain, _handle_plain)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
