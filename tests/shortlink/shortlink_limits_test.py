#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What one client may take: heads over the limits, connections per client, and one address
holding thousands of slow connections.

    shortlink_limits_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        [TestClass ...]

The harness (the service, raw requests) is shortlink_harness.py.
"""

import os
import resource
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import ANSWER, MARKER, Service, ServiceTest, raw_request, request, shorten_target  # noqa: E402


class LimitsTest(ServiceTest):

    def test_request_line_over_limit_gets_414(self):
        r = request(self.port, shorten_target(b"http://x.example/" + b"a" * 40000))
        self.assert_refused(r, 414)

    def test_header_block_over_limit_gets_431(self):
        for name, extra in [("one long header", b"X-Long: " + b"a" * 40000 + b"\r\n"),
                            ("many headers", b"".join(b"X-H%d: %s\r\n" % (i, b"b" * 100) for i in range(400)))]:
            with self.subTest(name):
                r = request(self.port, shorten_target("http://x.example/h"), extra=extra)
                self.assert_refused(r, 431)

    def test_long_but_acceptable_head_is_served(self):
        # 20 kB of headers and a 4 kB target fit.
        target = "http://x.example/" + "a" * (4096 - 17)
        r = request(self.port, shorten_target(target), extra=b"X-Pad: " + b"p" * 20000 + b"\r\n")
        self.assertEqual(r.status, 200)
        self.assertRegex(r.body, ANSWER)

    def test_huge_body_on_get_closes_connection_without_harm(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n")
            try:
                for _ in range(200):
                    s.sendall(b"x" * 65536)
            except OSError:
                pass  # closed by the service: expected
        # Still serving.
        self.shorten("http://x.example/after-body")

    def test_garbage_gets_no_marker(self):
        for data in [b"\r\n\r\n", b"GARBAGE\r\n\r\n", b"GET\r\n\r\n", b"\x00\x01\x02\r\n\r\n",
                     b"GET /app/urlzip/box/json.php?url=http://x.example/ HTTP/9.9\r\n\r\n"]:
            with self.subTest(data):
                try:
                    r = raw_request(self.port, data, timeout=5)
                except OSError:
                    continue
                self.assertNotIn(MARKER, r.body)
                self.assertNotEqual(r.status, 200)
        self.shorten("http://x.example/after-garbage")


class SlowClientTest(unittest.TestCase):
    """One address holding thousands of slow connections locks nobody else out."""

    CONNECTIONS = 10000

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = cls.CONNECTIONS + 1000
        if soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
        cls.tmp = tempfile.mkdtemp(prefix="zv-shortlink-slow-")
        cls.service = Service(os.path.join(cls.tmp, "links.db"), args=("--head-timeout", "3"))
        cls.port = cls.service.port

    @classmethod
    def tearDownClass(cls):
        cls.service.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_a_normal_client_is_served_while_one_address_holds_slow_connections(self):
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        count = min(self.CONNECTIONS, limit - 200)
        self.assertGreaterEqual(count, 5000, "the open-file limit is too low for this test")
        code = ANSWER.match(request(self.port, shorten_target("http://x.example/normal")).body).group(2)
        held = []
        try:
            for _ in range(count):
                s = socket.socket()
                s.setblocking(False)
                s.bind(("127.0.0.2", 0))
                try:
                    s.connect(("127.0.0.1", self.port))
                except BlockingIOError:
                    pass
                held.append(s)
            time.sleep(0.5)
            # Each sends a head a line at a time, a line a second, and never finishes it.
            for s in held:
                try:
                    s.send(b"GET /" + code + b" HTTP/1.1\r\n")
                except OSError:
                    pass
            latencies = []
            for round_no in range(4):
                for s in held:
                    try:
                        s.send(b"X-Slow: %d\r\n" % round_no)
                    except OSError:
                        pass
                for _ in range(5):
                    t0 = time.monotonic()
                    r = request(self.port, b"/" + code)
                    latencies.append(time.monotonic() - t0)
                    self.assertEqual(r.status, 302)
                time.sleep(1)
            # The goal is 50 ms; the bound here only tells served from locked out.
            self.assertLess(max(latencies), 1.0, latencies)
            print("normal client while %d slow connections: max %.1f ms, median %.1f ms"
                  % (count, 1000 * max(latencies), 1000 * sorted(latencies)[len(latencies) // 2]), file=sys.stderr)
            # The slow address got its share, no more.
            self.assertLessEqual(self.open_count(held), 64)
        finally:
            for s in held:
                s.close()

    @staticmethod
    def open_count(socks):
        """How many of the sockets the service has not closed."""
        import select
        poller = select.poll()
        for s in socks:
            poller.register(s, select.POLLIN | select.POLLHUP | select.POLLERR)
        closed = set()
        for fd, _ in poller.poll(100):
            closed.add(fd)
        alive = 0
        for s in socks:
            if s.fileno() in closed:
                try:
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        continue
                except OSError:
                    continue
            alive += 1
        return alive

    def test_a_head_that_trickles_in_is_cut_off_at_its_deadline(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=20,
                                      source_address=("127.0.0.3", 0)) as s:
            t0 = time.monotonic()
            s.sendall(b"GET /1 HTTP/1.1\r\n")
            ended = None
            while time.monotonic() - t0 < 15:
                try:
                    s.sendall(b"X-Slow: 1\r\n")
                    s.settimeout(0.5)
                    if s.recv(4096) == b"":
                        ended = time.monotonic() - t0
                        break
                except socket.timeout:
                    continue
                except OSError:
                    ended = time.monotonic() - t0
                    break
        self.assertIsNotNone(ended, "a head sent a line every half second was never cut off")
        self.assertGreater(ended, 2.5)
        self.assertLess(ended, 6)


if __name__ == "__main__":
    harness.main()
