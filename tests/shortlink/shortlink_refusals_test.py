#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink when it turns connections away: out of file descriptors, or over its connection
limits. Each is logged, at most once a second with a count of the lines held back, and counted in
/metrics; the service goes on serving once the pressure is gone.

    shortlink_refusals_test.py --binary build/linux/src/shortlink/zorvane-shortlink [TestClass ...]

The harness (the service, raw requests) is shortlink_harness.py.
"""

import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import Service, request  # noqa: E402


def metric(port, name):
    body = request(port, "/metrics").body.decode()
    m = re.search(r"^%s (\d+)$" % re.escape(name), body, re.M)
    if not m:
        raise AssertionError("no %s in /metrics:\n%s" % (name, body))
    return int(m.group(1))


def hold(port, count, source="127.0.0.1"):
    """count connections that send nothing; those the service refuses are closed soon after."""
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        socks.append(s)
    return socks


class RefusalsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-refusals-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    @unittest.skipIf(os.environ.get("ZV_UNDER_ASAN"), "under AddressSanitizer the service once ended at 48 "
                     "descriptors; the plain and ThreadSanitizer builds run this")
    def test_out_of_descriptors_is_logged_counted_and_recovered_from(self):
        # A descriptor limit a few dozen above what the service holds when idle.
        svc = Service(os.path.join(self.tmp, "links.db"), args=("--threads", "2"),
                      prefix=("prlimit", "--nofile=48:48", "--"))
        try:
            socks = hold(svc.port, 80)
            time.sleep(2.5)
            for s in socks:
                s.close()
            time.sleep(0.5)
            # Served again, and the failures are counted.
            self.assertEqual(request(svc.port, "/healthz").status, 200)
            self.assertGreater(metric(svc.admin_port, "zorvane_shortlink_accept_failures_total"), 0)
        finally:
            svc.stop()
        lines = [line for line in svc.log().splitlines() if "Too many open files" in line or "resource limit" in line]
        self.assertTrue(lines, svc.log())
        # Throttled: a line a second at most for each kind, not one per failed accept.
        self.assertLessEqual(len(lines), 8, "\n".join(lines))

    def test_connections_over_the_limit_of_one_client_are_counted_and_logged(self):
        # (Over --max-connections, libmicrohttpd stops accepting: those wait in the queue.)
        svc = Service(os.path.join(self.tmp, "links.db"), args=("--per-client", "3"))
        try:
            socks = hold(svc.port, 9, source="127.0.0.5")
            time.sleep(0.5)
            # Another address is served meanwhile.
            self.assertEqual(request(svc.port, "/healthz").status, 200)
            for s in socks:
                s.close()
            time.sleep(0.3)
            self.assertEqual(metric(svc.admin_port, "zorvane_shortlink_connections_refused_total"), 6)
        finally:
            svc.stop()
        lines = [line for line in svc.log().splitlines() if "connection refused" in line]
        self.assertTrue(lines, svc.log())
        self.assertLessEqual(len(lines), 2, "\n".join(lines))

if __name__ == "__main__":
    harness.main()
