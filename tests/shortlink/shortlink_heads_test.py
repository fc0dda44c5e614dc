#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink and request heads near the end of a connection's memory: every head gets an
answer, never a silent close, however close to the memory's end it ends.

    shortlink_heads_test.py --binary build/linux/src/shortlink/zorvane-shortlink [TestClass ...]

The harness (the service, raw requests) is shortlink_harness.py.
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import MARKER, Service, raw_request, shorten_target  # noqa: E402


class HeadsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zv-shortlink-heads-")
        cls.service = Service(os.path.join(cls.tmp, "links.db"))
        cls.port = cls.service.port

    @classmethod
    def tearDownClass(cls):
        cls.service.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def head(self, path, size, line_size):
        """A request head of size bytes for path, padded with header lines of about line_size."""
        start = b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % self.port
        rest = size - len(start) - 2
        lines = []
        while rest > 0:
            n = min(line_size, rest)
            if rest - n < 12:  # the last line takes what is left
                n = rest
            lines.append(b"X-P%d: " % len(lines) + b"p" * (n - len(b"X-P%d: \r\n" % len(lines))) + b"\r\n")
            rest -= n
        data = start + b"".join(lines) + b"\r\n"
        assert len(data) == size, (len(data), size)
        return data

    def test_heads_ending_near_the_end_of_the_memory_are_answered(self):
        # The connection's memory is 36 KB; heads that ended in its last few hundred bytes were
        # closed without an answer. From 35 KB to past the memory, in small steps; one long
        # header line, and lines of a few hundred bytes.
        sizes = range(35800, 37400, 7)
        for line_size in (40000, 300):
            for path in (shorten_target("http://x.example/size"), b"/zzzzzzzz"):
                silent = []
                for size in sizes:
                    r = raw_request(self.port, self.head(path, size, line_size))
                    if r.status != 431:
                        silent.append((size, r.status_line))
                    else:
                        self.assertNotIn(MARKER, r.body)
                self.assertEqual(silent, [], "line size %d, %s: not answered 431" % (line_size, path[:10]))
        # Still serving.
        r = raw_request(self.port, self.head(b"/healthz", 200, 100))
        self.assertEqual(r.status, 200)


if __name__ == "__main__":
    harness.main()
