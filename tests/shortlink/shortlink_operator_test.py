#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What an operator sees: health, metrics, the request log, codes nobody can list, strict
HTTP, the preview page.

    shortlink_operator_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        [--store postgresql --postgres-env build/linux/test-fixtures/postgres.env]
        [TestClass ...]

With --store postgresql, the links are kept in a fresh database of the PostgreSQL server that the
env file names; else in SQLite.

The harness (the service, raw requests) is shortlink_harness.py.
"""

import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import ANSWER, MARKER, ServiceTest, raw_request, request, shorten_target  # noqa: E402


class OperatorTest(ServiceTest):
    """Health, metrics, the request log, codes nobody can list, strict HTTP, the preview page."""

    extra_args = ("--access-log", "--domain", "s.example")

    def test_health_names_the_service(self):
        r = request(self.service.admin_port, "/healthz")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body.split(b"\n")[0], b"zorvane-shortlink: ok")
        for port in (self.port, self.service.admin_port):
            self.assertEqual(request(port, "/healthz", b"HEAD").status, 200)
            self.assertEqual(request(port, "/healthz", b"POST", b"Content-Length: 0\r\n").status, 405)

    def test_metrics_count_what_happened(self):
        _, code = self.shorten("http://x.example/metrics/%d" % random.randrange(10**9))
        for _ in range(3):
            request(self.port, "/" + code)
        request(self.port, "/zzzzzzzz")
        r = request(self.service.admin_port, "/metrics")
        self.assertEqual(r.status, 200)
        self.assertIn("text/plain", r.header("Content-Type"))
        values = {}
        for line in r.body.decode().splitlines():
            if line and not line.startswith("#"):
                name, _, value = line.rpartition(" ")
                values[name] = float(value)
        self.assertGreaterEqual(values['zorvane_shortlink_requests_total{kind="redirect",status="302"}'], 3)
        self.assertGreaterEqual(values['zorvane_shortlink_requests_total{kind="redirect",status="404"}'], 1)
        self.assertGreaterEqual(values['zorvane_shortlink_requests_total{kind="shorten",status="200"}'], 1)
        self.assertGreaterEqual(values["zorvane_shortlink_creations_total"], 1)
        self.assertGreaterEqual(values['zorvane_shortlink_store_commits_total{outcome="committed"}'], 1)
        self.assertGreaterEqual(values["zorvane_shortlink_store_commit_seconds_count"], 1)
        self.assertGreaterEqual(values["zorvane_shortlink_open_connections"], 1)  # this one
        self.assertEqual(values['zorvane_shortlink_request_duration_seconds_bucket{le="+Inf"}'],
                         values["zorvane_shortlink_request_duration_seconds_count"])

    def test_request_log_has_one_readable_line_per_request(self):
        r = request(self.port, b"/nothing-here%0D%0A\"x\"")
        self.assertEqual(r.status, 404)
        line_re = re.compile(r'^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z client="127\.0\.0\.0/24" '
                             r'method="[A-Z]+" path="([^"\\]|\\.)*" status=\d{3} us=\d+$')
        self.assertTrue(any("nothing-here" in l for l in self._wait_out("nothing-here")))
        for line in self.service.out[1:]:
            self.assertRegex(line.rstrip("\n"), line_re)
        mine = [l for l in self.service.out if "nothing-here" in l][0]
        self.assertIn(r'path="/nothing-here%0D%0A\"x\""', mine)
        self.assertIn("status=404", mine)

    def _wait_out(self, text):
        for _ in range(50):
            if any(text in l for l in self.service.out):
                break
            time.sleep(0.05)
        return list(self.service.out)

    def test_codes_cannot_be_listed(self):
        codes = [self.shorten("http://x.example/list/%d/%d" % (random.randrange(10**9), i))[1] for i in range(30)]
        for code in codes:
            self.assertEqual(len(code), 8)
        # Counting up finds nothing, neither does guessing.
        for n in list(range(1, 60)) + [random.randrange(62 ** 7, 62 ** 8) for _ in range(300)]:
            code = ""
            while n:
                n, d = divmod(n, 62)
                code = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"[d] + code
            if code in codes:
                continue
            with self.subTest(code=code):
                self.assertEqual(request(self.port, "/%s+" % code).status, 404)

    def test_strict_http(self):
        target = shorten_target("http://x.example/strict")
        cases = [
            ("HTTP/1.1 without Host", b"GET " + target + b" HTTP/1.1\r\nConnection: close\r\n\r\n", 400),
            ("two Host headers", b"GET " + target + b" HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n",
             400),
            ("NUL in the target", b"GET " + target + b"\x00/more HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
             400),
            ("HTTP/1.0 without Host", b"GET " + target + b" HTTP/1.0\r\n\r\n", 200),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                r = raw_request(self.port, data)
                self.assertEqual(r.status, status, r.raw_head + r.body)
                if status != 200:
                    self.assertNotIn(MARKER, r.body)

    def test_every_head_size_gets_an_answer(self):
        # Around the head limit and above it, on the creation path and on a plain path: an answer
        # each time, never a silent close. (Heads ending in the last bytes of a connection's
        # memory: shortlink_heads_test.py.)
        sizes = list(range(32300, 32800, 13)) + list(range(33000, 36000, 297)) + list(range(37400, 60000, 2011))
        for path in (shorten_target("http://x.example/size"), b"/zzzzzzzz"):
            for size in sizes:
                start = b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % self.port
                pad = size - len(start) - len(b"X-Pad: \r\n\r\n")
                data = start + b"X-Pad: " + b"p" * pad + b"\r\n\r\n"
                with self.subTest(path=path[:10], size=len(data)):
                    r = raw_request(self.port, data)
                    self.assertIn(r.status, (200, 404, 414, 431), r.status_line)
                    if len(data) > 32 * 1024:
                        self.assertEqual(r.status, 431)

    def test_preview_shows_hidden_characters(self):
        cases = [
            ("http://x.example/\u202egpj.exe".encode(), "http://x.example/%E2%80%AEgpj.exe"),
            ("http://x.\u200bexample/".encode(), "http://x.%E2%80%8Bexample/"),
            (b"http://x.example/\xd6\xd0\xce\xc4", "http://x.example/%D6%D0%CE%C4"),
        ]
        for target, shown in cases:
            with self.subTest(shown):
                r = request(self.port, shorten_target(target))
                code = ANSWER.match(r.body).group(2).decode()
                page = request(self.port, "/%s+" % code).body
                self.assertIn(shown.encode(), page)
                self.assertNotIn(target, page)
                # The link goes where the page says.
                self.assertEqual(request(self.port, "/" + code).header("Location"), shown)


if __name__ == "__main__":
    harness.main()
