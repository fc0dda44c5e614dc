#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink while its PostgreSQL server stalls: the server's processes stopped (SIGSTOP),
so that every exchange with it hangs until its deadline, as with a server that is overloaded or
cut off without a reset. Links already followed must still be followed at once.

    shortlink_stall_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        --store postgresql --postgres-env build/linux/test-fixtures/postgres.env
        --postgres-script tests/shortlink/postgres.sh [TestClass ...]

The server is one of the test's own (it is frozen); the harness (the service, raw requests, the
servers of PostgreSQL) is shortlink_harness.py.
"""

import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import (  # noqa: E402
    FRONT_END_DOMAIN, follow, front_end, PgServer, psql, raw_request, request, shorten, wait_for,
)


def server_processes(data_dir):
    """The postmaster of the cluster in data_dir and its children, by id."""
    with open(os.path.join(data_dir, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    pids = [postmaster]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The parent's id is the second field after the command's closing parenthesis.
        if int(stat[stat.rindex(")") + 2:].split()[1]) == postmaster:
            pids.append(int(entry))
    return pids


class PausedDatabaseTest(unittest.TestCase):
    PREVIEWERS = 8
    SECONDS = 8

    def setUp(self):
        self.server = PgServer()
        self.frozen = []

    def tearDown(self):
        self.thaw()
        self.server.stop()

    def thaw(self):
        for pid in self.frozen:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.frozen = []

    def test_cached_redirects_answer_while_previews_wait_for_a_stopped_server(self):
        name = "stall"
        psql(self.server.uri + "/postgres", "CREATE DATABASE %s" % name)
        service = front_end(self.server.uri + "/" + name, "--threads", "2")
        try:
            status, code = shorten(service.port, "http://x.example/stall")
            self.assertEqual(status, 200)
            self.assertEqual(follow(service.port, code), (302, "http://x.example/stall"))  # now cached

            self.frozen = server_processes(self.server.env["ZV_PG_DATA"])
            for pid in self.frozen:
                os.kill(pid, signal.SIGSTOP)

            stop = threading.Event()
            previews = []

            ask = ("GET /%s+ HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (code, FRONT_END_DOMAIN)).encode()

            def previewer():
                while not stop.is_set():
                    try:
                        previews.append(raw_request(service.port, ask, timeout=60).status)
                    except OSError:
                        previews.append(0)

            threads = [threading.Thread(target=previewer) for _ in range(self.PREVIEWERS)]
            for t in threads:
                t.start()
            time.sleep(0.5)  # the previews are under way
            latencies = []
            wrong = []
            until = time.monotonic() + self.SECONDS
            while time.monotonic() < until:
                started = time.monotonic()
                got = follow(service.port, code)
                latencies.append(time.monotonic() - started)
                if got != (302, "http://x.example/stall"):
                    wrong.append(got)
            stop.set()
            self.thaw()
            for t in threads:
                t.join(60)
            latencies.sort()
            print("\ncached redirects while %d clients asked previews of a stopped server for %d s: %d answered,"
                  " median %.1f ms, slowest %.1f ms; previews answered: %d (%d refused at once)"
                  % (self.PREVIEWERS, self.SECONDS, len(latencies), 1000 * latencies[len(latencies) // 2],
                     1000 * latencies[-1], len(previews), previews.count(503)), file=sys.stderr)
            self.assertGreater(len(previews), 0)
            self.assertEqual(wrong, [])
            # A generous bound: without the fault a redirect takes well under a millisecond here;
            # with it, redirects waited for the server's deadlines (5 s and more).
            self.assertLess(latencies[-1], 2.0)
            # Once the server runs again, previews are read again.
            preview = "/" + code + "+"
            self.assertTrue(wait_for(lambda: request(service.port, preview, host=FRONT_END_DOMAIN).status == 200,
                                     timeout=30))
        finally:
            service.kill()


if __name__ == "__main__":
    harness.main(postgres=True)
