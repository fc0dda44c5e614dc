#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The store: links and counts survive restarts and kill -9; a store that cannot be written or
is damaged is served read-only and written again once it can be.

    shortlink_store_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        [--store postgresql --postgres-env build/linux/test-fixtures/postgres.env]
        [TestClass ...]

With --store postgresql, the links are kept in a fresh database of the PostgreSQL server that the
env file names; else in SQLite.

The harness (the service, raw requests) is shortlink_harness.py.
"""

import os
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import ANSWER, MARKER, Reply, Service, new_store, request, shorten_target  # noqa: E402


class DurabilityTest(unittest.TestCase):
    """Links and counts survive a restart; answered links survive kill -9."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-dur-")
        self.db = new_store(self.tmp)
        self.services = []

    def tearDown(self):
        for svc in self.services:
            svc.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, port=0):
        svc = Service(self.db, port=port)
        self.services.append(svc)
        return svc

    def test_restart_keeps_links_and_counts(self):
        svc = self.start()
        links = {}
        for i in range(20):
            target = "http://mp3.zorvane.net/keep/%d/?x=%d&y=z" % (i, i)
            links[target] = ANSWER.match(request(svc.port, shorten_target(target)).body).group(2)
        visited = links["http://mp3.zorvane.net/keep/0/?x=0&y=z"].decode()
        for _ in range(5):
            self.assertEqual(request(svc.port, "/" + visited).status, 302)
        self.assertEqual(svc.stop(), 0)

        again = self.start(svc.port)
        for target, code in links.items():
            r = request(again.port, "/" + code.decode())
            self.assertEqual((r.status, r.header("Location")), (302, target))
            self.assertEqual(ANSWER.match(request(again.port, shorten_target(target)).body).group(2), code)
        # 5 visits before the restart, 1 after.
        self.assertIn("Followed 6 times", request(again.port, "/%s+" % visited).body.decode())
        # New links go on after the old ones: no code is given out twice.
        new = ANSWER.match(request(again.port, shorten_target("http://x.example/new")).body).group(2)
        self.assertNotIn(new, links.values())

    def load(self, port, tag, answered, lock, stop, workers=8, dropped=None):
        """Threads asking for new links until stop is set or the service is gone (a connection
        refused). A request that was sent but got no status line goes to dropped."""

        def one(worker):
            n = 0
            while not stop.is_set():
                target = "http://mp3.zorvane.net/%s/%d/%d/?a=1&b=2" % (tag, worker, n)
                n += 1
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=20)
                except OSError:
                    return  # the service is gone
                try:
                    s.sendall(b"GET " + shorten_target(target) + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                              b"Connection: close\r\n\r\n" % port)
                    data = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    data = b""
                finally:
                    s.close()
                r = Reply(data)
                if r.status == 0:
                    if dropped is not None:
                        with lock:
                            dropped.append(target)
                    return
                m = ANSWER.match(r.body) if r.status == 200 else None
                if m:
                    with lock:
                        answered[target] = m.group(2)

        threads = [threading.Thread(target=one, args=(w,)) for w in range(workers)]
        for t in threads:
            t.start()
        return threads

    def assert_all_there(self, port, answered):
        lost = []
        for target, code in answered.items():
            r = request(port, "/" + code.decode())
            if (r.status, r.header("Location")) != (302, target):
                lost.append((target, code, r.status))
                continue
            # Asked again, the target gets the code it was answered with.
            m = ANSWER.match(request(port, shorten_target(target)).body)
            if not m or m.group(2) != code:
                lost.append((target, code, m and m.group(2)))
        self.assertEqual(lost, [], "%d of %d answered links lost" % (len(lost), len(answered)))
        # Every code was handed out once.
        self.assertEqual(len(set(answered.values())), len(answered))

    def test_kill_9_under_load_loses_nothing_answered(self):
        answered = {}
        lock = threading.Lock()
        port = None
        for round_no in range(3):
            svc = self.start(port or 0)
            port = svc.port
            stop = threading.Event()
            threads = self.load(port, "k9-%d" % round_no, answered, lock, stop)
            time.sleep(random.uniform(0.3, 1.0))
            svc.kill()  # SIGKILL while requests are under way
            stop.set()
            for t in threads:
                t.join(30)
        self.assertGreater(len(answered), 20)
        self.assert_all_there(self.start(port).port, answered)

    def test_sigterm_under_load_finishes_cleanly(self):
        answered = {}
        dropped = []
        lock = threading.Lock()
        svc = self.start()
        stop = threading.Event()
        threads = self.load(svc.port, "term", answered, lock, stop, dropped=dropped)
        time.sleep(0.5)
        # The answers under way go out, and the process ends by itself with 0.
        self.assertEqual(svc.stop(), 0)
        stop.set()
        for t in threads:
            t.join(30)
        # Every request that reached the service got a status line; after the stop, connections
        # are refused.
        self.assertEqual(dropped, [])
        self.assertGreater(len(answered), 10)
        self.assert_all_there(self.start(svc.port).port, answered)


class StoreTroubleTest(unittest.TestCase):
    """A database that cannot be written, or is damaged: served read-only, logged, shown by the
    health check, and writing again once it can."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-store-")
        self.dir = os.path.join(self.tmp, "data")
        os.mkdir(self.dir)
        self.db = os.path.join(self.dir, "links.db")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def make_links(self, count):
        """Links on the domain of self.port, which the next service is to use too."""
        svc = Service(self.db)
        self.port = svc.port
        links = {}
        for i in range(count):
            target = "http://x.example/kept/%d" % i
            links[target] = ANSWER.match(request(svc.port, shorten_target(target)).body).group(2).decode()
        self.assertEqual(svc.stop(), 0)
        return links

    def wait_for(self, what, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if what():
                return True
            time.sleep(0.2)
        return what()

    def test_read_only_database_is_served_and_written_again_when_it_can(self):
        links = self.make_links(5)
        # The data directory mounted read-only for the service alone.
        svc = Service(self.db, port=self.port, prefix=["unshare", "-m", "sh", "-c",
                                        'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
                                        self.dir])
        try:
            for target, code in links.items():
                r = request(svc.port, "/" + code)
                self.assertEqual((r.status, r.header("Location")), (302, target))
                self.assertEqual(request(svc.port, "/%s+" % code).status, 200)
            # Known links are still answered; new ones are refused.
            known = request(svc.port, shorten_target("http://x.example/kept/0"))
            self.assertEqual(ANSWER.match(known.body).group(2).decode(), links["http://x.example/kept/0"])
            r = request(svc.port, shorten_target("http://x.example/new"))
            self.assertEqual(r.status, 503)
            self.assertNotIn(MARKER, r.body)
            health = request(svc.admin_port, "/healthz")
            self.assertEqual(health.status, 503)
            self.assertIn(b"zorvane-shortlink", health.body)
            self.assertIn(b"cannot write", health.body)
            self.assertTrue(self.wait_for(lambda: re.search(r"cannot write.*(readonly|read-only)", svc.log(), re.I)),
                            svc.log())
            # Writable again: picked up without a restart.
            subprocess.run(["nsenter", "-t", str(svc.proc.pid), "-m", "mount", "-o", "remount,bind,rw", self.dir],
                           check=True, timeout=10)
            self.assertTrue(self.wait_for(lambda: request(svc.port, shorten_target("http://x.example/new")).status
                                          == 200), svc.log())
            self.assertEqual(request(svc.port, "/healthz").status, 200)
        finally:
            svc.kill()

    def test_full_disk_refuses_new_links_only_and_recovers(self):
        # A small file system of the service's own, a filler taking most of it.
        svc = Service(os.path.join(self.dir, "small.db"), prefix=[
            "unshare", "-m", "sh", "-c",
            'mount -t tmpfs -o size=1m tmpfs "$0" && dd if=/dev/zero of="$0/filler" bs=1k count=700 2>/dev/null'
            ' && exec "$@"', self.dir])
        try:
            made = {}
            refused = 0
            for i in range(400):
                target = "http://x.example/full/%d/" % i + "f" * 3000
                r = request(svc.port, shorten_target(target))
                if r.status == 200:
                    made[target] = ANSWER.match(r.body).group(2).decode()
                else:
                    self.assertEqual(r.status, 503)
                    self.assertNotIn(MARKER, r.body)
                    refused += 1
                    if refused >= 3:
                        break
            self.assertGreater(refused, 0, "the disk never filled")
            self.assertGreater(len(made), 0)
            self.assertTrue(self.wait_for(lambda: "disk is full" in svc.log()), svc.log())
            for target, code in made.items():
                self.assertEqual(request(svc.port, "/" + code).header("Location"), target)
            self.assertEqual(request(svc.port, "/healthz").status, 503)
            # Room again: new links are made without a restart.
            subprocess.run(["nsenter", "-t", str(svc.proc.pid), "-m", "rm", os.path.join(self.dir, "filler")],
                           check=True, timeout=10)
            self.assertTrue(self.wait_for(
                lambda: request(svc.port, shorten_target("http://x.example/after-full")).status == 200), svc.log())
        finally:
            svc.kill()

    def test_damaged_page_is_found_at_start_and_reported(self):
        links = self.make_links(1)
        # Many more links, written straight into the database, then a page in the middle damaged.
        with sqlite3.connect(self.db) as db:
            domain = db.execute("SELECT id FROM domains").fetchone()[0]
            db.executemany("INSERT INTO links(domain, target, hash, created) VALUES(?, ?, ?, 0)",
                           [(domain, "http://x.example/bulk/%d/%s" % (i, "b" * 200), i) for i in range(4000)])
        db.close()
        pages = os.path.getsize(self.db) // 4096
        with open(self.db, "r+b") as f:
            f.seek((pages // 2) * 4096 + 100)
            f.write(os.urandom(2000))
        svc = Service(self.db, port=self.port)
        try:
            self.assertTrue(self.wait_for(lambda: "damaged" in svc.log()), svc.log())
            health = request(svc.admin_port, "/healthz")
            self.assertEqual(health.status, 503)
            self.assertIn(b"corrupt", health.body)
            # What is not damaged is still served.
            target, code = next(iter(links.items()))
            self.assertEqual(request(svc.port, "/" + code).header("Location"), target, svc.log())
        finally:
            svc.kill()


if __name__ == "__main__":
    harness.main()
