#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink over PostgreSQL: what only a database server that several front ends share
brings. Front ends over one database, a front end killed and the server restarted under load, a
server out of reach, the schema the service makes, credentials, and a streaming replica.

    shortlink_postgres_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        --store postgresql --postgres-env build/linux/test-fixtures/postgres.env
        --postgres-script tests/shortlink/postgres.sh [TestClass ...]

MultiFrontEndTest and SchemaTest make databases on the server the env file names (the CTest
fixture's); OutageTest and ReplicaTest start servers of their own with the script, since they
stop and restart them. The harness (the service, raw requests, the servers of PostgreSQL) is
shortlink_harness.py.
"""

import os
import queue
import random
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import (ANSWER, FRONT_END_DOMAIN, PgServer, Reply, Service, follow, front_end,  # noqa: E402
                               new_database, psql, request, shorten, shorten_target, wait_for)


class KeepAlive:
    """A persistent connection that sends a request and reads its answer separately, so that one
    thread can have requests under way on two front ends at once."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.buffer = b""

    def send(self, target):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            self.buffer = b""
        self.sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: " + FRONT_END_DOMAIN.encode() + b"\r\n\r\n")

    def receive(self):
        """The answer as a Reply; None when the connection ended first."""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                self.close()
                return None
            self.buffer += chunk
        head, _, rest = self.buffer.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head + b"\r\n").group(1))
        while len(rest) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                self.close()
                return None
            rest += chunk
        self.buffer = rest[length:]
        reply = Reply(head + b"\r\n\r\n" + rest[:length])
        if (reply.header("Connection") or "").lower() == "close":
            self.close()
        return reply

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock = None


def assert_links_resolve(test, ports, answered):
    """Every (target -> code) answered leads to its target through every front end, and asking
    for the target again gives the code it was answered with; no code stands for two targets."""
    test.assertEqual(len(set(answered.values())), len(answered), "a code was given to two targets")
    items = list(answered.items())
    wrong = []
    lock = threading.Lock()

    def check(part):
        clients = {port: KeepAlive(port) for port in ports}
        try:
            for target, code in part:
                for port, client in clients.items():
                    for path, expected in ((b"/" + code.encode(), target), (shorten_target(target), code)):
                        client.send(path)
                        r = client.receive()
                        got = None
                        if r and r.status == 302:
                            got = r.header("Location")
                        elif r and r.status == 200:
                            m = ANSWER.match(r.body)
                            got = m and m.group(2).decode()
                        if got != expected:
                            with lock:
                                wrong.append((port, target, code, r and r.status, got))
        finally:
            for client in clients.values():
                client.close()

    workers = [threading.Thread(target=check, args=(items[i::8],)) for i in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(300)
    test.assertEqual(wrong[:10], [], "%d of %d answered links do not lead where they were made to" %
                     (len(wrong), len(answered)))


class MultiFrontEndTest(unittest.TestCase):
    """Two front ends on one database: creations from many clients spread over both, the same
    targets sent to both at once."""

    CREATIONS = 10000
    CLIENTS = 50
    BOTH = 1000  # targets sent to both front ends at the same moment (two requests each)

    def test_two_front_ends_make_one_set_of_links(self):
        db = new_database()
        fronts = [front_end(db), front_end(db)]
        try:
            ports = [f.port for f in fronts]
            tag = random.randrange(10**9)
            jobs = queue.Queue()
            single = self.CREATIONS - 2 * self.BOTH
            work = [("http://x.example/mfe/%d/%d" % (tag, i), (i % 2,)) for i in range(single)]
            work += [("http://x.example/mfe/%d/both/%d" % (tag, i), (0, 1)) for i in range(self.BOTH)]
            random.shuffle(work)
            for job in work:
                jobs.put(job)
            answers = []  # (target, front end, status, code)
            lock = threading.Lock()

            def client():
                connections = [KeepAlive(p) for p in ports]
                try:
                    while True:
                        try:
                            target, to = jobs.get_nowait()
                        except queue.Empty:
                            return
                        # Every request of the job goes out before any answer is read.
                        for f in to:
                            connections[f].send(shorten_target(target))
                        for f in to:
                            r = connections[f].receive()
                            m = ANSWER.match(r.body) if r and r.status == 200 else None
                            with lock:
                                answers.append((target, f, r.status if r else 0, m.group(2).decode() if m else None))
                finally:
                    for c in connections:
                        c.close()

            started = time.monotonic()
            threads = [threading.Thread(target=client) for _ in range(self.CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(600)
            took = time.monotonic() - started
            self.assertEqual(len(answers), self.CREATIONS)
            failed = [a for a in answers if a[2] != 200]
            self.assertEqual(failed[:10], [], "%d creations failed" % len(failed))
            codes = {}
            for target, _, _, code in answers:
                codes.setdefault(target, set()).add(code)
            split = {t: c for t, c in codes.items() if len(c) != 1}
            self.assertEqual(split, {}, "targets that got different codes from the two front ends")
            answered = {t: next(iter(c)) for t, c in codes.items()}
            self.assertEqual(len(answered), single + self.BOTH)
            # One row per link in the database, whoever made it.
            rows = psql(db, "SELECT count(*), count(DISTINCT (domain, target)) FROM zorvane_shortlink.links")
            self.assertEqual(rows.strip(), "%d|%d" % (len(answered), len(answered)))
            assert_links_resolve(self, ports, answered)
            print("%d creations over two front ends in %.1f s" % (self.CREATIONS, took), file=sys.stderr)
        finally:
            for f in fronts:
                f.kill()


class OutageTest(unittest.TestCase):
    """A front end killed, the database server restarted or out of reach: nothing answered is
    lost, no code leads anywhere but to its target, and everything works again by itself."""

    @classmethod
    def setUpClass(cls):
        cls.server = PgServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_kill_9_of_a_front_end_and_restarts_of_the_database_under_load(self):
        db = new_database(self.server.uri)
        fronts = [front_end(db), front_end(db)]
        ports = [f.port for f in fronts]
        answered = {}
        statuses = {}
        wrong = []
        lock = threading.Lock()
        stop = threading.Event()
        tag = random.randrange(10**9)

        def worker(w):
            n = 0
            while not stop.is_set():
                n += 1
                port = ports[(w + n) % 2]
                if n % 3 == 0:
                    # A link answered before: where it leads, if anywhere now.
                    with lock:
                        known = random.choice(list(answered.items())) if answered else None
                    if known:
                        status, location = follow(port, known[1])
                        if status == 302 and location != known[0] or status not in (0, 302, 503):
                            with lock:
                                wrong.append((known, status, location))
                    continue
                target = "http://x.example/outage/%d/%d/%d" % (tag, w, n)
                status, code = shorten(port, target)
                with lock:
                    statuses[status] = statuses.get(status, 0) + 1
                    if code:
                        answered[target] = code
                        answered_at.append(time.monotonic())

        answered_at = []
        threads = [threading.Thread(target=worker, args=(w,)) for w in range(8)]
        for t in threads:
            t.start()
        try:
            time.sleep(1)
            fronts[0].kill()  # SIGKILL, requests under way
            time.sleep(0.5)
            fronts[0] = front_end(db, port=ports[0])
            time.sleep(1)
            self.server.restart("fast")
            time.sleep(1.5)
            self.server.restart("immediate")  # a crash of the server, recovered at its start
            restarted = time.monotonic()
            time.sleep(3)
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        try:
            self.assertEqual(wrong, [], "redirects to a wrong target")
            self.assertEqual(set(statuses) - {0, 200, 503}, set(), statuses)
            self.assertGreater(len(answered), 100, statuses)
            self.assertTrue(any(t > restarted for t in answered_at), "no link made after the restarts: %r" % statuses)
            for port in ports:
                self.assertTrue(wait_for(lambda: request(port, "/healthz").status == 200),
                                request(port, "/healthz").body)
            assert_links_resolve(self, ports, answered)
            for f in fronts:
                self.assertNotIn(self.server.password, f.log())
            print("under load: %r answers by status, %d links" % (statuses, len(answered)), file=sys.stderr)
        finally:
            for f in fronts:
                f.kill()

    def test_database_out_of_reach_then_back(self):
        db = new_database(self.server.uri)
        # Every redirect reads the database: no link is kept in memory.
        first = front_end(db, "--cache", "0")
        late = None
        try:
            links = {}
            for i in range(3):
                target = "http://x.example/reach/%d" % i
                links[target] = shorten(first.port, target)[1]
            self.server.halt()
            try:
                self.assertEqual(shorten(first.port, "http://x.example/reach/new")[0], 503)
                code = links["http://x.example/reach/0"]
                self.assertEqual(follow(first.port, code), (503, None))
                health = request(first.admin_port, "/healthz")
                self.assertEqual(health.status, 503)
                self.assertRegex(health.body.decode(), r"cannot (read|write|reach) the database")
                # A front end started now serves nothing yet: not even a 404 for a code.
                late = front_end(db, "--cache", "0")
                health = request(late.admin_port, "/healthz")
                self.assertEqual(health.status, 503)
                self.assertIn(b"cannot reach the database", health.body)
                self.assertEqual(follow(late.port, code), (503, None))
                self.assertEqual(follow(late.port, "zzzzzzzz"), (503, None))
                self.assertEqual(shorten(late.port, "http://x.example/reach/0")[0], 503)
            finally:
                self.server.resume()
            # Back without a restart of either front end.
            for svc in (first, late):
                self.assertTrue(wait_for(lambda: request(svc.port, "/healthz").status == 200), svc.log())
            self.assertEqual(shorten(late.port, "http://x.example/reach/new")[0], 200)
            for target, code in links.items():
                self.assertEqual(follow(late.port, code), (302, target))
                self.assertEqual(shorten(late.port, target), (200, code))
            self.assertEqual(follow(late.port, "zzzzzzzz")[0], 404)
            for svc in (first, late):
                self.assertIn("cannot", svc.log())
                self.assertNotIn(self.server.password, svc.log())
        finally:
            first.kill()
            if late:
                late.kill()


class SchemaTest(unittest.TestCase):
    """The schema and the key are the service's own, made once, checked at every start; the
    credentials are the operator's and never shown."""

    def run_service(self, db, env=None, timeout=15):
        return subprocess.run([harness.BINARY, "--port", "0", "--store", db, "--exit-idle", "1"],
                              capture_output=True, timeout=timeout, env=env)

    def test_front_ends_starting_at_once_make_one_schema_and_key(self):
        db = new_database()
        # Started at once, each reads its "listening" line afterwards.
        fronts = [front_end(db, wait=False) for _ in range(4)]
        try:
            for f in fronts:
                f.wait_until_listening()
            self.assertEqual(psql(db, "SELECT version FROM zorvane_shortlink.schema_version").split(), ["3"])
            self.assertEqual(psql(db, "SELECT count(*) FROM zorvane_shortlink.settings WHERE name = 'code_key'")
                             .strip(), "1")
            # One key: a code made by one is read by every other.
            status, code = shorten(fronts[0].port, "http://x.example/schema/1")
            self.assertEqual(status, 200, [f.log() for f in fronts])
            for f in fronts[1:]:
                self.assertEqual(follow(f.port, code), (302, "http://x.example/schema/1"))
            made = sum(f.log().count("schema zorvane_shortlink made") for f in fronts)
            self.assertEqual(made, 1, [f.log() for f in fronts])
        finally:
            for f in fronts:
                f.kill()

    def test_a_schema_it_does_not_know_is_left_alone(self):
        cases = [
            ("newer", "UPDATE zorvane_shortlink.schema_version SET version = 99", "version 99, newer than"),
            ("another program's", "DROP SCHEMA zorvane_shortlink CASCADE; CREATE SCHEMA zorvane_shortlink;"
             " CREATE TABLE zorvane_shortlink.accounts(id int)", "another program"),
        ]
        for name, sql, said in cases:
            with self.subTest(name):
                db = new_database()
                self.assertEqual(self.run_service(db).returncode, 0)
                psql(db, sql)
                before = psql(db, "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM"
                              " information_schema.tables WHERE table_schema = 'zorvane_shortlink'")
                out = self.run_service(db)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertIn(said.encode(), out.stderr)
                self.assertNotIn(b"listening on", out.stdout)
                after = psql(db, "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM"
                             " information_schema.tables WHERE table_schema = 'zorvane_shortlink'")
                self.assertEqual(before, after)

    def test_credentials_from_the_uri_or_the_environment_never_shown(self):
        password = harness.POSTGRES["ZV_PG_PASSWORD"]
        db = new_database()
        name = db.rsplit("/", 1)[1]
        plain = "postgresql://postgres@127.0.0.1:%s/%s" % (harness.POSTGRES["ZV_PG_PORT"], name)
        cases = [
            ("in the user information", db, {}),
            ("as a parameter", plain + "?password=" + password + "&sslmode=disable", {}),
            ("from PGPASSWORD", plain, {"PGPASSWORD": password}),
        ]
        for case, uri, env in cases:
            with self.subTest(case):
                svc = Service(uri, env=dict(os.environ, **env))
                try:
                    status, code = shorten(svc.port, "http://x.example/cred")
                    self.assertEqual(status, 200, svc.log())
                    with open("/proc/%d/cmdline" % svc.proc.pid, "rb") as f:
                        command_line = f.read()
                    shown = [svc.log(), "".join(svc.out), request(svc.admin_port, "/healthz").body.decode(),
                             request(svc.admin_port, "/metrics").body.decode()]
                finally:
                    svc.kill()
                self.assertNotIn(password.encode(), command_line)
                self.assertIn(b"127.0.0.1", command_line)
                for text in shown:
                    self.assertNotIn(password, text)
        # A wrong password: said, without the password tried.
        wrong = db.replace(":" + password + "@", ":Wrong" + password + "@")
        svc = Service(wrong)
        try:
            health = request(svc.admin_port, "/healthz")
            self.assertEqual(health.status, 503)
            self.assertIn(b"password authentication failed", health.body)
            self.assertTrue(wait_for(lambda: "password authentication failed" in svc.log()), svc.log())
            for text in (svc.log(), "".join(svc.out), health.body.decode()):
                self.assertNotIn(password, text)
        finally:
            svc.kill()

    def test_a_uri_libpq_cannot_read_is_refused(self):
        secret = "Sec%zzret"
        out = self.run_service("postgresql://u:%s@127.0.0.1/db?frobnicate=1" % secret)
        self.assertEqual(out.returncode, 1)
        self.assertIn(b"not a PostgreSQL connection URI", out.stderr)
        self.assertNotIn(secret.encode(), out.stderr)


class ReplicaTest(unittest.TestCase):
    """--read-store: redirects from a streaming replica, the primary for what it has not replayed
    yet, and each serving while the other is gone."""

    @classmethod
    def setUpClass(cls):
        cls.primary = PgServer()
        try:
            cls.replica = PgServer(replica_of=cls.primary)
        except BaseException:
            cls.primary.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.replica.stop()
        finally:
            cls.primary.stop()

    def replayed(self, db_name, count):
        return lambda: psql(self.replica.uri + "/" + db_name,
                            "SELECT count(*) FROM zorvane_shortlink.links").strip() == str(count)

    def test_replica_serves_redirects_and_the_primary_what_it_lacks(self):
        db = new_database(self.primary.uri)
        name = db.rsplit("/", 1)[1]
        writer = front_end(db)
        reader = front_end(db, "--read-store", self.replica.uri + "/" + name, "--cache", "0")
        try:
            links = {}
            for i in range(10):
                target = "http://x.example/replica/old/%d" % i
                links[target] = shorten(writer.port, target)[1]
            self.assertTrue(wait_for(self.replayed(name, 10)))
            # The replica stops replaying: links made now exist on the primary only, and still
            # resolve at once through the reading front end.
            psql(self.replica.uri + "/" + name, "SELECT pg_wal_replay_pause()")
            fresh = {}
            for i in range(10):
                target = "http://x.example/replica/new/%d" % i
                fresh[target] = shorten(writer.port, target)[1]
                self.assertEqual(follow(reader.port, fresh[target]), (302, target))
            self.assertFalse(self.replayed(name, 20)())
            psql(self.replica.uri + "/" + name, "SELECT pg_wal_replay_resume()")
            links.update(fresh)
            self.assertTrue(wait_for(self.replayed(name, 20)))
            health = request(reader.admin_port, "/healthz")
            self.assertEqual(health.status, 200)
            self.assertIn(b"replica: ok", health.body)

            # The primary gone: links are followed from the replica; new ones cannot be made.
            self.primary.halt()
            try:
                for target, code in links.items():
                    self.assertEqual(follow(reader.port, code), (302, target))
                self.assertEqual(shorten(reader.port, "http://x.example/replica/while-down")[0], 503)
                # What the replica does not have may have been made a moment ago: not a 404.
                self.assertEqual(follow(reader.port, "zzzzzzzz")[0], 503)
                # A front end started now, with the replica only, follows the links too.
                late = front_end(db, "--read-store", self.replica.uri + "/" + name, "--cache", "0")
                try:
                    for target, code in list(links.items())[:3]:
                        self.assertEqual(follow(late.port, code), (302, target), late.log())
                finally:
                    late.kill()
            finally:
                self.primary.resume()
            self.assertTrue(wait_for(lambda: shorten(reader.port, "http://x.example/replica/back")[0] == 200))

            # The replica gone: the primary serves the reads.
            self.replica.halt()
            try:
                for target, code in links.items():
                    self.assertEqual(follow(reader.port, code), (302, target))
                health = request(reader.admin_port, "/healthz")
                self.assertEqual(health.status, 200)
                self.assertIn(b"replica: failing", health.body)
            finally:
                self.replica.resume()
        finally:
            writer.kill()
            reader.kill()


if __name__ == "__main__":
    harness.main(postgres=True)
