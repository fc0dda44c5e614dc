#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Stopping: every request received first is answered, on new and on kept-alive connections.

    shortlink_stop_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        [--store postgresql --postgres-env build/linux/test-fixtures/postgres.env]
        [TestClass ...]

With --store postgresql, the links are kept in a fresh database of the PostgreSQL server that the
env file names; else in SQLite.

The harness (the service, raw requests) is shortlink_harness.py.
"""

import os
import random
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import ANSWER, Service, new_store, request, shorten_target  # noqa: E402


class KeepAliveClient:
    """One persistent HTTP/1.1 connection, requests written by hand; tells an answer that never
    came from a connection that could not be made."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20, source_address=(source, 0))
        self.buffer = b""
        self.answers = 0

    def ask(self, target, host):
        """Sends one request; returns (status, headers, body), or None when the connection ended
        without any answer."""
        self.sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        head, _, rest = self.buffer.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get(b"content-length", b"0"))
        while len(rest) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            rest += chunk
        self.buffer = rest[length:]
        self.answers += 1
        return int(lines[0].split(b" ")[1]), headers, rest[:length]

    def close(self):
        self.sock.close()


class StopTest(unittest.TestCase):
    """Stopping answers every request received first, on new and on kept-alive connections."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-stop-")
        self.db = new_store(self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_every_request_sent_gets_its_answer_across_a_stop(self):
        # Three rounds of load on kept-alive connections (creations and redirects), each ended by
        # SIGTERM in the middle of it.
        answered = {}
        unanswered = []
        port = 0
        for round_no in range(3):
            svc = Service(self.db, port=port)
            port = svc.port
            seed = ANSWER.match(request(port, shorten_target("http://x.example/seed")).body).group(2)
            stop = threading.Event()
            lock = threading.Lock()
            sent = [0]

            def load(worker):
                n = 0
                while True:
                    try:
                        client = KeepAliveClient(port)
                    except OSError:
                        return  # refused: the service is gone
                    try:
                        while True:
                            n += 1
                            if n % 2:
                                target = "http://x.example/stop/%d/%d/%d" % (round_no, worker, n)
                                wanted = shorten_target(target)
                            else:
                                target, wanted = None, b"/" + seed
                            try:
                                got = client.ask(wanted, "127.0.0.1:%d" % port)
                            except (ConnectionResetError, BrokenPipeError, socket.timeout) as e:
                                got = e
                            with lock:
                                sent[0] += 1
                            if got is None or isinstance(got, Exception):
                                # Nothing came. On a connection that had answered before, the
                                # request was received and dropped; on a new one it may never
                                # have been accepted (refused after the stop).
                                if client.answers > 0:
                                    with lock:
                                        unanswered.append((worker, n, repr(got)))
                                return
                            status, headers, body = got
                            if target and status == 200:
                                with lock:
                                    answered[target] = ANSWER.match(body).group(2)
                            if headers.get(b"connection", b"").lower() == b"close":
                                break  # the last answer on this connection: open another
                            if stop.is_set():
                                return
                    finally:
                        client.close()

            threads = [threading.Thread(target=load, args=(w,)) for w in range(8)]
            for t in threads:
                t.start()
            time.sleep(random.uniform(0.5, 1.0))
            self.assertEqual(svc.stop(), 0)
            stop.set()
            for t in threads:
                t.join(30)
            self.assertGreater(sent[0], 20)
        self.assertEqual(unanswered, [], "requests received and never answered")
        self.assertGreater(len(answered), 20)
        svc = Service(self.db, port=port)
        try:
            for target, code in answered.items():
                r = request(port, "/" + code.decode())
                self.assertEqual((r.status, r.header("Location")), (302, target))
        finally:
            svc.kill()

    def test_sigint_stops_gracefully_and_keeps_the_visits(self):
        svc = Service(self.db)
        _, code = ANSWER.match(request(svc.port, shorten_target("http://x.example/int")).body).groups()
        for _ in range(3):
            self.assertEqual(request(svc.port, b"/" + code).status, 302)
        # At once, before the counts' regular write.
        self.assertEqual(svc.stop(signal.SIGINT), 0)
        again = Service(self.db, port=svc.port)
        try:
            self.assertIn("Followed 3 times.", request(again.port, b"/%s+" % code).body.decode())
        finally:
            again.kill()


if __name__ == "__main__":
    harness.main()
