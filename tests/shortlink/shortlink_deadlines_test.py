#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink's deadlines for a connection, one for each of its states: reading a head
(from the connection's start, or from the first byte of a head that follows an answer) and idle
between an answer and the next request. Each close is logged at debug level with its reason.

    shortlink_deadlines_test.py --binary build/linux/src/shortlink/zorvane-shortlink [TestClass ...]

The harness (the service, raw requests) is shortlink_harness.py.
"""

import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import Reply, Service  # noqa: E402

HEAD = 2
IDLE = 5


def read_answer(s):
    """Reads one answer (head and Content-Length body) from a keep-alive connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise AssertionError("closed before an answer: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    while len(body) < length:
        body += s.recv(4096)
    return Reply(head + b"\r\n\r\n" + body)


def seconds_until_closed(s, since, limit, trickle_from=None):
    """Waits until the server closes s; seconds from since, or None past limit. trickle_from: from
    that many seconds on, send a head a byte every 0.4 s, never finishing it."""
    head = b"GET /x HTTP/1.1\r\nHost: a\r\nX-Slow: " + b"y" * 100
    sent = 0
    next_byte = since + (trickle_from if trickle_from is not None else limit + 1)
    while time.monotonic() - since < limit:
        if time.monotonic() >= next_byte and sent < len(head):
            try:
                s.send(head[sent:sent + 1])
            except OSError:
                return time.monotonic() - since
            sent += 1
            next_byte += 0.4
        s.settimeout(0.1)
        try:
            if s.recv(4096) == b"":
                return time.monotonic() - since
        except socket.timeout:
            continue
        except OSError:
            return time.monotonic() - since
    return None


class DeadlinesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zv-shortlink-deadlines-")
        cls.service = Service(os.path.join(cls.tmp, "links.db"),
                              args=("--head-timeout", str(HEAD), "--idle-timeout", str(IDLE), "--log-level", "debug",
                                    "--access-log-addresses", "full"))
        cls.port = cls.service.port

    @classmethod
    def tearDownClass(cls):
        cls.service.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def connect(self, source):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10, source_address=(source, 0))

    def answered(self, s):
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertEqual(read_answer(s).status, 200)
        return time.monotonic()

    def test_each_state_has_its_own_deadline(self):
        # (source address, what the client does, the deadline that closes it, when, from what)
        cases = [
            ("127.0.0.11", "connects and sends nothing", "head-timeout", HEAD, None),
            ("127.0.0.12", "is answered, then stays silent", "idle-timeout", IDLE, None),
            ("127.0.0.13", "is answered, a second later trickles a head", "head-timeout", 1 + HEAD, 1),
        ]
        results = {}

        def run(source, answered_first, trickle_from):
            with self.connect(source) as s:
                since = self.answered(s) if answered_first else time.monotonic()
                results[source] = seconds_until_closed(s, since, 12, trickle_from)

        threads = [threading.Thread(target=run, args=(src, "answered" in what, trickle))
                   for src, what, _, _, trickle in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(0.3)
        log = self.service.log()
        for source, what, reason, expected, _ in cases:
            ended = results[source]
            self.assertIsNotNone(ended, "a client that %s was never closed" % what)
            # The watchdog looks four times a second; the bounds tell one deadline from the other.
            self.assertGreater(ended, expected - 0.5, "a client that %s: closed after %.1f s" % (what, ended))
            self.assertLess(ended, expected + 1.5, "a client that %s: closed after %.1f s" % (what, ended))
            self.assertRegex(log, r'connection closed: client="%s" reason=%s ' % (re.escape(source), reason), what)

    def test_an_idle_connection_outlives_the_head_deadline(self):
        with self.connect("127.0.0.14") as s:
            self.answered(s)
            time.sleep(HEAD + 1.5)
            # Still open, and served: the head deadline does not run while nothing is asked.
            self.answered(s)


if __name__ == "__main__":
    harness.main()
