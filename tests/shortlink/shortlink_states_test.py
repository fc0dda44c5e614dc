#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Links taken down and kept out: the states of a link as visitors meet them, the target policy
and its reload, the limit of creations per client, what the service keeps of its clients, and
front ends sharing one database seeing an operator's change.

    shortlink_states_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        [--store postgresql --postgres-env build/linux/test-fixtures/postgres.env
         --postgres-script tests/shortlink/postgres.sh]
        [TestClass ...]

The operator's changes are made as an operator makes them: by `zorvane-shortlink admin`, another
process on the same database.
"""

import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import (  # noqa: E402
    ANSWER, MARKER, Service, ServiceTest, follow, front_end, new_store, request, shorten, shorten_target, wait_for,
)


def admin(db, *args):
    """Runs `zorvane-shortlink admin ARGS` on the database db; (exit code, output)."""
    store = ("--store" if db.startswith("postgresql://") else "--db", db)
    out = subprocess.run([harness.BINARY, "admin", *args, *store], capture_output=True, timeout=60)
    return out.returncode, (out.stdout + out.stderr).decode(errors="replace")


def admin_ok(test, db, *args):
    code, output = admin(db, *args)
    test.assertEqual(code, 0, output)
    return output


# What the change of an operator makes of a link: the admin command, then what a visitor gets.
# (state, command, GET /CODE, creation of the same target again, whether the preview names the target)
STATES = [
    ("active", None, 302, 200, True),
    ("disabled", ("disable",), 410, 410, True),
    ("blocked", ("block", "--reason", "phishing"), 410, 403, False),
    ("expired", ("expire",), 410, 410, True),
]


class StatesTest(ServiceTest):
    """Every state against every way of asking, on the store the tests run with."""

    def test_each_state_as_visitors_and_clients_meet_it(self):
        for state, command, status, creation, preview_names_target in STATES:
            with self.subTest(state=state):
                target = "http://x.example/state/" + state
                _, code = self.shorten(target)
                self.assertEqual(request(self.port, "/" + code).status, 302)  # kept in memory now
                if command:
                    admin_ok(self, self.db, command[0], code, *command[1:])
                # An operator's change reaches the running service within two seconds.
                started = time.monotonic()
                self.assertTrue(wait_for(lambda: request(self.port, "/" + code).status == status, timeout=5))
                self.assertLess(time.monotonic() - started, 2.5)
                r = request(self.port, "/" + code)
                if status == 302:
                    self.assertEqual(r.header("Location"), target)
                    self.assertEqual(r.header("Cache-Control"), "private, max-age=0")
                else:
                    self.assertIn(state, r.body.decode())
                    self.assertNotIn(b"x.example", r.body)
                self.assertEqual(request(self.port, "/" + code, method=b"HEAD").status, status)
                preview = request(self.port, "/%s+" % code)
                self.assertEqual(preview.status, 200)
                self.assertIn(state, preview.body.decode().lower())
                self.assertEqual(b"x.example/state" in preview.body, preview_names_target)
                again = request(self.port, shorten_target(target))
                self.assertEqual(again.status, creation, again.body)
                if creation != 200:
                    # The old code is never handed out for a link taken down.
                    self.assertNotIn(code.encode(), again.body)
                    self.assertNotIn(MARKER, again.body)

    def test_a_code_never_issued_is_404_and_enable_brings_a_link_back(self):
        self.assertEqual(request(self.port, "/zzzzzzzz").status, 404)
        _, code = self.shorten("http://x.example/back")
        admin_ok(self, self.db, "block", code, "--reason", "reported by mistake")
        self.assertTrue(wait_for(lambda: request(self.port, "/" + code).status == 410, timeout=5))
        admin_ok(self, self.db, "enable", code)
        self.assertTrue(wait_for(lambda: request(self.port, "/" + code).status == 302, timeout=5))
        # Enabled, the same target gets its old link again.
        self.assertEqual(self.shorten("http://x.example/back")[1], code)


class PolicyTest(unittest.TestCase):
    """The block list and the allow list, read again on SIGHUP."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-policy-")
        self.block = os.path.join(self.tmp, "block.txt")
        with open(self.block, "w") as f:
            f.write("# nothing blocked yet\n")
        self.svc = Service(os.path.join(self.tmp, "links.db"), args=("--block-targets", self.block))

    def tearDown(self):
        self.svc.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def make(self, target):
        r = request(self.svc.port, shorten_target(target))
        self.assertEqual(r.status, 200, r.body)
        return ANSWER.match(r.body).group(2).decode()

    def reload(self, text):
        with open(self.block, "w") as f:
            f.write(text)
        self.svc.proc.send_signal(signal.SIGHUP)

    def test_a_host_blocked_later_stops_the_links_made_before(self):
        port = self.svc.port
        codes = {t: self.make(t) for t in ("http://evil.example/a", "http://deep.sub.Evil.example/b",
                                           "http://notevil.example/c")}
        for code in codes.values():
            self.assertEqual(request(port, "/" + code).status, 302)
        self.reload("# reported today\nEVIL.example.\n")
        evil = codes["http://evil.example/a"]
        self.assertTrue(wait_for(lambda: request(port, "/" + evil).status == 410, timeout=5), self.svc.log())
        self.assertEqual(request(port, "/" + codes["http://deep.sub.Evil.example/b"]).status, 410)
        self.assertEqual(request(port, "/" + codes["http://notevil.example/c"]).status, 302)
        preview = request(port, "/%s+" % evil)
        self.assertIn("blocked", preview.body.decode().lower())
        self.assertNotIn(b"evil.example/a", preview.body)
        for target in ("http://evil.example/new", "http://WWW.EVIL.EXAMPLE/x", "http://xn--evil-.example.evil.example/"):
            r = request(port, shorten_target(target))
            self.assertEqual(r.status, 403, target)
            self.assertNotIn(MARKER, r.body)
        metrics = request(self.svc.admin_port, "/metrics").body.decode()
        self.assertRegex(metrics, r'policy[^\n]*blocked[^\n]* [1-9]')
        # A list that cannot be read leaves the policy in force as it was.
        self.reload("evil.example\nnot a host!\n")
        self.assertTrue(wait_for(lambda: "not a host" in self.svc.log() or "line 2" in self.svc.log()))
        self.assertEqual(request(port, "/" + evil).status, 410)
        # Taken off the list, the links lead on again.
        self.reload("")
        self.assertTrue(wait_for(lambda: request(port, "/" + evil).status == 302, timeout=5))

    def test_an_allow_list_keeps_every_other_host_out_and_links_to_links_are_refused(self):
        allow = os.path.join(self.tmp, "allow.txt")
        with open(allow, "w") as f:
            f.write("mp3.zorvane.net\n")
        svc = Service(os.path.join(self.tmp, "allowed.db"), args=("--allow-targets", allow, "--domain", "s.example"))
        try:
            cases = [
                ("http://mp3.zorvane.net/bd/1/", 200),
                ("https://MP3.zorvane.net./st/2", 200),
                ("http://other.example/", 403),
                ("http://mp3.zorvane.net.other.example/", 403),
                ("http://s.example/abc", 403),  # a link of this service
                ("http://user:secret@mp3.zorvane.net/", 400),
                ("ftp://mp3.zorvane.net/", 400),
            ]
            for target, status in cases:
                r = request(svc.port, shorten_target(target))
                self.assertEqual(r.status, status, (target, r.body))
        finally:
            svc.kill()


class CreateLimitTest(ServiceTest):
    extra_args = ("--create-rate", "3/minute", "--create-burst", "3")

    def test_creations_beyond_the_burst_wait_and_redirects_never_do(self):
        codes = [self.shorten("http://x.example/limit/%d" % i)[1] for i in range(3)]
        r = request(self.port, shorten_target("http://x.example/limit/over"))
        self.assertEqual(r.status, 429, r.body)
        self.assertGreaterEqual(int(r.header("Retry-After")), 1)
        self.assertNotIn(MARKER, r.body)
        for _ in range(20):
            for code in codes:
                self.assertEqual(request(self.port, "/" + code).status, 302)


class PrivacyTest(unittest.TestCase):
    """No client address in the database; the access log shortens them unless told otherwise."""

    def test_addresses_in_the_log_and_none_in_the_database(self):
        tmp = tempfile.mkdtemp(prefix="zv-shortlink-privacy-")
        try:
            for how, seen, unseen in (("short", "127.0.0.0/24", "127.0.0.1"), ("full", "127.0.0.1", None),
                                      ("none", None, "127.0.0")):
                with self.subTest(how=how):
                    db = os.path.join(tmp, how + ".db")
                    svc = Service(db, args=("--default-domain", "s.example", "--access-log",
                                            "--access-log-addresses", how))
                    try:
                        r = request(svc.port, shorten_target("http://x.example/p"), host="s.example")
                        code = ANSWER.match(r.body).group(2).decode()
                        self.assertEqual(request(svc.port, "/" + code, host="s.example").status, 302)
                        self.assertTrue(wait_for(lambda: len(svc.out) >= 2))
                    finally:
                        self.assertEqual(svc.stop(), 0)
                    log = "".join(line for line in svc.out if "status=" in line)
                    self.assertTrue(log, svc.out)
                    if seen:
                        self.assertIn(seen, log)
                    if unseen:
                        self.assertNotIn(unseen, log)
                    dump = "\n".join(sqlite3.connect(db).iterdump())
                    self.assertNotIn("127.0.0", dump)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class FrontEndsTest(unittest.TestCase):
    """Front ends on one PostgreSQL database: a takedown reaches every one of them."""

    def test_every_front_end_sees_a_takedown_within_two_seconds(self):
        db = new_store(None)
        a, b = front_end(db), front_end(db)
        try:
            status, code = shorten(a.port, "http://x.example/shared")
            self.assertEqual(status, 200)
            for svc in (a, b):
                for _ in range(3):
                    self.assertEqual(follow(svc.port, code)[0], 302)  # in each one's memory now
            admin_ok(self, db, "block", code, "--reason", "malware")
            started = time.monotonic()
            for svc in (a, b):
                self.assertTrue(wait_for(lambda: follow(svc.port, code)[0] == 410, timeout=5))
            self.assertLess(time.monotonic() - started, 2.5)
            admin_ok(self, db, "enable", code)
            for svc in (a, b):
                self.assertTrue(wait_for(lambda: follow(svc.port, code) == (302, "http://x.example/shared"),
                                         timeout=5))
        finally:
            a.kill()
            b.kill()


if __name__ == "__main__":
    harness.main()
