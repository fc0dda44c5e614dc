#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink's visit counts over PostgreSQL when a COMMIT's answer is lost: the batch is
sent again and must be added once.

    shortlink_visits_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        --store postgresql --postgres-env build/linux/test-fixtures/postgres.env
        --postgres-script tests/shortlink/postgres.sh [TestClass ...]

The service reaches the fixture's server through a small TCP proxy of the test's own, which can
cut a connection right after the server has answered a COMMIT, before the answer is passed on.
"""

import os
import socket
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import follow, front_end, new_database, psql, shorten, wait_for  # noqa: E402


class CommitCutter:
    """A TCP proxy on loopback to one server. Once armed, the first answer from the server that
    holds a finished COMMIT ends the connection both ways without being passed on."""

    def __init__(self, host, port):
        self.target = (host, port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.armed = threading.Event()
        self.cut = threading.Event()
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=10)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            threading.Thread(target=self._pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, True), daemon=True).start()

    def _pump(self, source, sink, from_server):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                # CommandComplete: 'C', its length, the tag "COMMIT" and a zero byte.
                if from_server and self.armed.is_set() and b"C\x00\x00\x00\x0bCOMMIT\x00" in data:
                    self.armed.clear()
                    self.cut.set()
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.closing = True
        self.listener.close()


class LostCommitTest(unittest.TestCase):
    def test_a_batch_committed_whose_answer_was_lost_is_counted_once(self):
        db = new_database()
        parts = urllib.parse.urlsplit(db)
        cutter = CommitCutter(parts.hostname, parts.port)
        netloc = "%s:%s@127.0.0.1:%d" % (parts.username, parts.password, cutter.port)
        through = urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "sslmode=disable", ""))
        service = front_end(through, "--cache", "0")
        try:
            status, code = shorten(service.port, "http://x.example/counted")
            self.assertEqual(status, 200)

            def stored():
                out = psql(db, "SELECT coalesce(sum(count), 0) FROM zorvane_shortlink.visits").strip()
                return int(out)

            for _ in range(5):
                self.assertEqual(follow(service.port, code)[0], 302)
            self.assertTrue(wait_for(lambda: stored() == 5), stored())
            cutter.armed.set()
            for _ in range(7):
                self.assertEqual(follow(service.port, code)[0], 302)
            self.assertTrue(cutter.cut.wait(15), "no COMMIT was cut")
            self.assertTrue(wait_for(lambda: stored() >= 12), stored())
            # The writer sent the batch again; give a further send the time to come in too.
            for _ in range(3):
                self.assertEqual(follow(service.port, code)[0], 302)
            self.assertTrue(wait_for(lambda: stored() >= 15), stored())
            service_stopped = service.stop()
            self.assertEqual(service_stopped, 0, service.log())
            self.assertEqual(stored(), 15, service.log())
        finally:
            service.kill()
            cutter.close()


if __name__ == "__main__":
    harness.main(postgres=True)
