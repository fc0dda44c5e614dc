#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The command line: help, mistakes, the default database and domain, and the number of
threads.

    shortlink_command_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        [TestClass ...]

The harness (the service, raw requests) is shortlink_harness.py.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import ANSWER, Service, die_with_parent, request, shorten_target  # noqa: E402


class CommandTest(unittest.TestCase):
    """The command line: help, mistakes, the default database and domain."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-cmd-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_help(self):
        out = subprocess.run([harness.BINARY, "--help"], capture_output=True, timeout=10)
        self.assertEqual(out.returncode, 0)
        self.assertIn(b"--db", out.stdout)
        self.assertIn(b"47180", out.stdout)

    def test_mistakes_exit_with_2(self):
        for args in (["--port", "x"], ["--nope"], ["--domain", "a/b"]):
            with self.subTest(args):
                out = subprocess.run([harness.BINARY, *args], capture_output=True, timeout=10)
                self.assertEqual(out.returncode, 2)
                self.assertIn(b"zorvane-shortlink:", out.stderr)

    def test_unusable_database_exits_with_1(self):
        notdb = os.path.join(self.tmp, "not.db")
        with open(notdb, "wb") as f:
            f.write(b"this is not a database" * 100)
        for db in (notdb, os.path.join(self.tmp, "missing-dir", "x.db")):
            with self.subTest(db):
                out = subprocess.run([harness.BINARY, "--port", "0", "--db", db], capture_output=True, timeout=10)
                self.assertEqual(out.returncode, 1)
                self.assertNotIn(b"listening", out.stdout)

    def test_busy_port_exits_with_1(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            out = subprocess.run([harness.BINARY, "--port", str(s.getsockname()[1]), "--db",
                                  os.path.join(self.tmp, "x.db")], capture_output=True, timeout=10)
        self.assertEqual(out.returncode, 1)

    def test_default_database_under_xdg_data_home(self):
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.tmp, "data"))
        proc = subprocess.Popen([harness.BINARY, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, preexec_fn=die_with_parent)
        try:
            line = proc.stdout.readline().decode()
            self.assertIn("listening on", line)
            self.assertTrue(os.path.exists(os.path.join(self.tmp, "data", "zorvane", "shortlink.db")))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0)

    def test_default_domain_option(self):
        svc = Service(os.path.join(self.tmp, "d.db"), args=("--default-domain", "go.example"))
        try:
            r = request(svc.port, shorten_target("http://x.example/"))
            self.assertEqual(ANSWER.match(r.body).group(1), b"go.example")
            r = request(svc.port, shorten_target("http://x.example/", "go.example"))
            self.assertEqual(ANSWER.match(r.body).group(1), b"go.example")
            # The listen address is not a domain of this service.
            r = request(svc.port, shorten_target("http://x.example/", "127.0.0.1:%d" % svc.port))
            self.assertEqual(r.status, 400)
        finally:
            svc.kill()

    def test_wildcard_address_needs_a_default_domain(self):
        db = os.path.join(self.tmp, "w.db")
        for address in ("0.0.0.0", "::"):
            with self.subTest(address):
                out = subprocess.run([harness.BINARY, "--listen", address, "--port", "0", "--db", db],
                                     capture_output=True, timeout=10)
                self.assertEqual(out.returncode, 2)
                self.assertIn(b"--default-domain", out.stderr)
                self.assertNotIn(b"listening", out.stdout)
        proc = subprocess.Popen([harness.BINARY, "--listen", "0.0.0.0", "--port", "0", "--db", db, "--default-domain",
                                 "go.example"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=die_with_parent)
        try:
            self.assertIn("default domain go.example", proc.stdout.readline().decode())
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0)


class ThreadsTest(unittest.TestCase):

    def test_one_thread_means_one_thread(self):
        tmp = tempfile.mkdtemp(prefix="zv-shortlink-threads-")
        try:
            svc = Service(os.path.join(tmp, "t.db"), args=("--threads", "1"), admin=False)
            try:
                threads = len(os.listdir("/proc/%d/task" % svc.proc.pid))
                results = []

                def one(i):
                    r = request(svc.port, shorten_target("http://x.example/t/%d" % i))
                    results.append(r.status)

                workers = [threading.Thread(target=one, args=(i,)) for i in range(16)]
                for w in workers:
                    w.start()
                for w in workers:
                    w.join(30)
                self.assertEqual(results, [200] * 16)
            finally:
                self.assertEqual(svc.stop(), 0)
            self.assertEqual(svc.log(), "")  # no warning
            # The HTTP thread, the store's writer and page check, the counts' writer, the watcher
            # of the operators' changes, the two readers of previews, the watchdog and the main
            # thread (and ThreadSanitizer's own, in that build); a pool would add more.
            self.assertLessEqual(threads, 9)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    harness.main()
