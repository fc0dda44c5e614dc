# SPDX-License-Identifier: MIT
"""A short-link service of the tests' own, on the port of the test endpoint that the programs under
test are built with: it answers the short-link request as the service does and records every
request target as sent.

Modes: "ok" answers ({"url":"http://sl.test/cN"}) with a fresh N, whatever the url parameter;
"no-right-marker" cuts the answer short; "close" shuts the connection without an answer; "drip"
sends a long answer slowly, in blocks.
"""

import errno
import http.server
import threading
import time
import urllib.parse

DRIP_BLOCK = 2048
DRIP_BLOCKS = 24


class PortBusy(Exception):
    pass


class ShortLinkServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port):
        try:
            super().__init__(("127.0.0.1", port), ShortLinkHandler)
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                raise PortBusy(
                    "the test endpoint's port 127.0.0.1:%d is busy: another program holds it" % port
                ) from None
            raise
        self.lock = threading.Lock()
        self.requests = []  # raw request targets, as sent
        self.mode = "ok"  # ok | no-right-marker | close | drip
        self.next_code = 1
        self.drip_seconds = 12.0

    def answer_for(self, target):
        with self.lock:
            self.requests.append(target)
            code = self.next_code
            self.next_code += 1
            return self.mode, "http://sl.test/c%d" % code

    def last_link(self):
        with self.lock:
            return "http://sl.test/c%d" % (self.next_code - 1)


class ShortLinkHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        mode, link = self.server.answer_for(self.path)
        if mode == "close":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if mode == "no-right-marker":
            body = ('({"url":"%s' % link).encode()
        else:
            body = ('({"url":"%s"})' % link).encode()
        if mode == "drip":
            # Text after the right marker does not count. The client reads in blocks of 1024
            # bytes, and WinInet's read waits for a whole block: the answer comes in blocks of
            # 2048 bytes, slowly, so that the window goes on working between them.
            body += b" " * (DRIP_BLOCK * DRIP_BLOCKS - len(body))
            self.send_response(200)
            self.send_header("Content-Type", "application/javascript")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for i in range(0, len(body), DRIP_BLOCK):
                self.wfile.write(body[i : i + DRIP_BLOCK])
                self.wfile.flush()
                time.sleep(self.server.drip_seconds / DRIP_BLOCKS)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/javascript")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def endpoint_port(endpoint):
    return urllib.parse.urlsplit(endpoint).port or 80


def start_server(endpoint):
    """Our short-link server on the port of the endpoint, serving in a thread."""
    server = ShortLinkServer(endpoint_port(endpoint))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_other_server():
    """A second short-link server, on a loopback port the system picks: the service that a
    settings file points the programs at instead of the one they are built with."""
    server = ShortLinkServer(0)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop_server(server):
    server.shutdown()
    server.server_close()
