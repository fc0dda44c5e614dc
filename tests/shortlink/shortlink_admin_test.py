#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink's administration listener (--admin-listen): the detailed health and the
metrics are served there; the public port's /healthz says only "ok" or "unavailable", with the
detail in the log, and the public port has no /metrics.

    shortlink_admin_test.py --binary build/linux/src/shortlink/zorvane-shortlink [TestClass ...]

The harness (the service, raw requests) is shortlink_harness.py.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import Service, request, shorten_target  # noqa: E402


def closed_port():
    """A loopback port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AdminTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-admin-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def check(self, svc, cases):
        for where, path, status, body in cases:
            with self.subTest(where=where, path=path):
                port = svc.admin_port if where == "admin" else svc.port
                r = request(port, path)
                self.assertEqual(r.status, status, r.body)
                if isinstance(body, bytes):
                    self.assertEqual(r.body, body)
                elif body:
                    self.assertRegex(r.body.decode(), body)

    def test_a_failing_database_is_named_on_the_admin_listener_only(self):
        # A PostgreSQL server out of reach: its address is what the world must not see.
        port = closed_port()
        svc = Service("postgresql://zv@127.0.0.1:%d/links" % port)
        try:
            self.check(svc, [
                ("public", "/healthz", 503, b"unavailable\n"),
                ("public", "/metrics", 404, None),
                ("admin", "/healthz", 503, r"127\.0\.0\.1.*%d|%d.*127\.0\.0\.1" % (port, port)),
                ("admin", "/metrics", 200, r"zorvane_shortlink_requests_total"),
                # Nothing else is served there.
                ("admin", "/zzzzzzzz", 404, None),
                ("admin", shorten_target("http://x.example/a"), 404, None),
            ])
            time.sleep(0.2)
        finally:
            svc.kill()
        # The detail of the public answer went to the log.
        self.assertRegex(svc.log(), r"health check: unavailable: .*127\.0\.0\.1")

    def test_a_healthy_service_says_ok(self):
        svc = Service(os.path.join(self.tmp, "links.db"), args=("--admin-listen", "127.0.0.1:0"))
        try:
            self.check(svc, [
                ("public", "/healthz", 200, b"ok\n"),
                ("public", "/metrics", 404, None),
                ("admin", "/healthz", 200, r"^zorvane-shortlink: ok\n"),
                ("admin", "/metrics", 200, r"zorvane_shortlink_open_connections"),
            ])
        finally:
            svc.stop()

    def test_admin_listen_takes_address_and_port(self):
        for value in ("127.0.0.1", "127.0.0.1:", ":47181", "::1:47181", "[::1]", "127.0.0.1:65536", "x:1"):
            with self.subTest(value):
                out = subprocess.run([harness.BINARY, "--port", "0", "--db", os.path.join(self.tmp, "c.db"),
                                      "--admin-listen", value], capture_output=True, timeout=10)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(b"admin-listen", out.stderr)


if __name__ == "__main__":
    harness.main()
