#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zorvane-shortlink under systemd: socket activation, and the installed units.

    shortlink_systemd_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        [--install-script build/linux/src/shortlink/cmake_install.cmake --endpoint URL --domain D]
        [TestClass ...]

The install script, endpoint and domain (the build's ZORVANE_SHORTLINK_ENDPOINT and
ZORVANE_SHORTLINK_DOMAIN) are for UnitsTest, which installs the service with its systemd units.

The harness (the service, raw requests) is shortlink_harness.py.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shortlink_harness as harness  # noqa: E402
from shortlink_harness import (  # noqa: E402
    ANSWER, SHORTEN, die_with_parent, hand_over, raw_request, request, shorten_target,
)


class Activator:
    """Holds a listening socket as systemd does for a .socket unit and, whenever no service runs,
    hands it to systemd-socket-activate, which starts the service on the first connection.

    command: the service's command line; setenv: variables set for it (systemd-socket-activate
    passes on only those it is told to)."""

    def __init__(self, command, setenv=()):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.command = ["-E%s=%s" % kv for kv in setenv] + ["--", *command]
        self.starts = 0
        self.exits = []  # (exit code, standard output) of each ended service
        self.ended = threading.Condition()
        self.proc = None
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fd = self.listener.fileno()
        env = dict(os.environ, LISTEN_FDS="1")
        env.pop("LISTEN_PID", None)
        env.pop("LISTEN_FDNAMES", None)

        def child():
            # Runs before the rest is closed: fd 3 is the only thing handed over.
            die_with_parent()
            hand_over([fd])

        while True:
            with self.ended:
                if self.stopping:
                    return
                # LISTEN_PID is the pid of systemd-socket-activate itself: the shell execs it.
                proc = subprocess.Popen(
                    ["sh", "-c", 'LISTEN_PID=$$ exec systemd-socket-activate "$@"', "sh", *self.command],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, close_fds=False, preexec_fn=child)
                self.proc = proc
            out = proc.stdout.read()
            proc.wait()
            proc.stdout.close()
            with self.ended:
                if b"listening on" in out:
                    self.starts += 1
                self.exits.append((proc.returncode, out.decode(errors="replace")))
                self.ended.notify_all()

    def wait_for_end(self, count, timeout):
        """Waits until count services have ended; returns the exits so far."""
        with self.ended:
            self.ended.wait_for(lambda: len(self.exits) >= count, timeout)
            return list(self.exits)

    def stop(self):
        with self.ended:
            self.stopping = True
            proc = self.proc
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        self.thread.join(30)
        self.listener.close()


class ActivationTest(unittest.TestCase):
    """Socket activation: the service takes the socket systemd hands over, ends itself when idle,
    and is started again by the next connection, with nothing lost in between."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-act-")
        self.db = os.path.join(self.tmp, "links.db")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_started_by_connection_ends_when_idle_and_starts_again(self):
        act = Activator([harness.BINARY, "--db", self.db, "--exit-idle", "1", "--default-domain", "go.example"])
        try:
            port = act.port
            # The first request starts the service through the inherited socket; the answer comes
            # on the connection that started it.
            target = "http://mp3.zorvane.net/st/0/12345/"
            r = raw_request(port, ("GET %s?url=%s&type=go.example HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                   "Accept: */*\r\nConnection: close\r\n\r\n" % (SHORTEN, target, port)).encode())
            self.assertEqual(r.status, 200, r.body)
            m = ANSWER.match(r.body)
            self.assertIsNotNone(m, r.body)
            self.assertEqual(m.group(1), b"go.example")
            code = m.group(2).decode()
            # Idle for a second, it ends by itself, with 0.
            exits = act.wait_for_end(1, 15)
            self.assertEqual(len(exits), 1, "the service did not end when idle")
            self.assertEqual(exits[0][0], 0, exits[0][1])
            self.assertIn("listening on http://127.0.0.1:%d/" % port, exits[0][1])
            # The next request starts it again; the link made before is there, and a visit counted
            # now survives the next idle end.
            v = request(port, "/" + code, host="go.example")
            self.assertEqual((v.status, v.header("Location")), (302, target))
            other = ANSWER.match(request(port, shorten_target("http://x.example/second")).body).group(2).decode()
            exits = act.wait_for_end(2, 15)
            self.assertEqual([e[0] for e in exits], [0, 0], exits)
            page = request(port, "/%s+" % code, host="go.example").body.decode()
            self.assertIn("Followed 1 time.", page)
            self.assertEqual(request(port, "/" + other, host="go.example").header("Location"),
                             "http://x.example/second")
            self.assertEqual([e[0] for e in act.wait_for_end(3, 15)], [0, 0, 0])
            self.assertEqual(act.starts, 3)
        finally:
            act.stop()

    def test_connections_that_come_while_it_ends_are_answered(self):
        # Requests in a steady trickle across several idle ends: every one gets its answer, from
        # whichever run of the service is there.
        act = Activator([harness.BINARY, "--db", self.db, "--exit-idle", "1"])
        try:
            codes = {}
            # Pauses around the idle time: some requests come while it is ending.
            for i, pause in enumerate([0.05, 1.1, 1.2, 0.5, 1.3, 0.05, 1.25, 1.15, 0.2, 1.4]):
                target = "http://x.example/trickle/%d" % i
                r = request(act.port, shorten_target(target))
                self.assertEqual(r.status, 200, (i, r.status_line, r.body))
                codes[target] = ANSWER.match(r.body).group(2).decode()
                time.sleep(pause)
            for target, code in codes.items():
                self.assertEqual(request(act.port, "/" + code).header("Location"), target)
        finally:
            act.stop()
        # Runs of the service (the last one ended by SIGTERM): every one ended well.
        runs = [code for code, out in act.exits if "listening on" in out]
        self.assertGreaterEqual(len(runs), 2, act.exits)
        self.assertEqual(set(runs), {0}, act.exits)

    def test_unusable_handed_over_socket_is_refused(self):
        # Two sockets handed over: the service does not guess which one to serve.
        with socket.socket() as a, socket.socket() as b:
            for s in (a, b):
                s.bind(("127.0.0.1", 0))
                s.listen()
            fds = (a.fileno(), b.fileno())

            def child():
                die_with_parent()
                hand_over(fds)

            out = subprocess.run(
                ["sh", "-c", 'LISTEN_PID=$$ exec "$@"', "sh", harness.BINARY, "--db", self.db],
                capture_output=True, timeout=10, close_fds=False, preexec_fn=child,
                env=dict(os.environ, LISTEN_FDS="2"))
        self.assertEqual(out.returncode, 1)
        self.assertIn(b"passed 2 sockets", out.stderr)


@unittest.skipUnless(harness.INSTALL_SCRIPT or "--install-script" in sys.argv, "needs --install-script")


class UnitsTest(unittest.TestCase):
    """The installed systemd units run the installed program as the desktop program needs it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-shortlink-units-")
        self.root = os.path.join(self.tmp, "root")
        out = subprocess.run(["cmake", "-P", harness.INSTALL_SCRIPT], capture_output=True, timeout=60,
                             env=dict(os.environ, DESTDIR=self.root))
        self.assertEqual(out.returncode, 0, out.stderr)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def unit_path(self, path):
        found = [os.path.join(d, f) for d, _, fs in os.walk(self.root) for f in fs
                 if os.path.join(d, f).endswith(path)]
        self.assertEqual(len(found), 1, (path, found))
        return found[0]

    def unit(self, path):
        """The installed unit file at path (under the install root) as {key: [values]}."""
        values = {}
        with open(self.unit_path(path)) as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    key, _, value = line.strip().partition("=")
                    values.setdefault(key, []).append(value)
        return values

    def installed(self, program):
        """The installed file that an absolute path of a unit names."""
        self.assertTrue(os.path.isabs(program), program)
        path = self.root + program
        self.assertTrue(os.access(path, os.X_OK), "%s is not installed" % program)
        return path

    def test_user_units_serve_the_programs_endpoint_on_demand(self):
        socket_unit = self.unit("systemd/user/zorvane-shortlink.socket")
        service_unit = self.unit("systemd/user/zorvane-shortlink.service")
        # The socket is the endpoint the program asks.
        self.assertEqual(socket_unit["ListenStream"], [harness.ENDPOINT[len("http://"):]])
        command = service_unit["ExecStart"][0].split()
        command[0] = self.installed(command[0])
        # The unit's own command, on a free port instead of the real endpoint; the database goes
        # to the user's XDG data directory.
        data = os.path.join(self.tmp, "data")
        act = Activator(command, setenv=[("XDG_DATA_HOME", data)])
        try:
            r = request(act.port, shorten_target("http://mp3.zorvane.net/bd/1/2/", harness.DOMAIN))
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(ANSWER.match(r.body).group(1).decode(), harness.DOMAIN)
            self.assertTrue(os.path.exists(os.path.join(data, "zorvane", "shortlink.db")))
        finally:
            act.stop()

    def test_system_units_run_the_installed_program_on_their_socket(self):
        socket_unit = self.unit("systemd/system/zorvane-shortlink.socket")
        service_unit = self.unit("systemd/system/zorvane-shortlink.service")
        # The service takes its socket from systemd: the unprivileged service can serve port 80.
        self.assertEqual(service_unit["Requires"], ["zorvane-shortlink.socket"])
        self.assertEqual(socket_unit["ListenStream"], ["127.0.0.1:47180"])
        for unit in (socket_unit, service_unit):
            self.assertEqual(unit["Documentation"], ["man:zorvane-shortlink(1)"])
        command = service_unit["ExecStart"][0].split()
        program = command[0]
        command[0] = self.installed(program)
        self.assertNotIn("--port", command)
        # The unit's options, with an administration port and a database of the test's own.
        for name, value in (("--admin-listen", "127.0.0.1:0"), ("--db", os.path.join(self.tmp, "sys.db"))):
            self.assertIn(name, command)
            command[command.index(name) + 1] = value
        # systemd itself reads both units (their options, the sandbox) with the installed program.
        copies = []
        for name in ("zorvane-shortlink.socket", "zorvane-shortlink.service"):
            copies.append(os.path.join(self.tmp, name))
            with open(copies[-1], "w") as f, open(self.unit_path("systemd/system/" + name)) as unit:
                for line in unit:
                    f.write(line.replace(program, command[0]))
        # The page that Documentation= names is found (verify runs man): the source tree's.
        pages = os.path.join(self.tmp, "man")
        os.makedirs(os.path.join(pages, "man1"))
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "man",
                                 "zorvane-shortlink.1"), os.path.join(pages, "man1"))
        out = subprocess.run(["systemd-analyze", "verify", *copies], capture_output=True, timeout=60,
                             env=dict(os.environ, MANPATH=pages))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(out.stdout + out.stderr, b"")
        # The unit allows links to the conversion gateway's host alone (and reloads the list).
        self.assertEqual(service_unit["ExecReload"], ["/bin/kill -HUP $MAINPID"])
        allow = command.index("--allow-targets") + 1
        command[allow] = self.root + command[allow]
        with open(command[allow]) as f:
            hosts = [line.strip() for line in f if line.strip() and not line.startswith("#")]
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(harness.INSTALL_SCRIPT))))
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            gateway = re.search(r"^ZORVANE_GATEWAY_BASE:STRING=https?://([^/:\n]+)", f.read(), re.M).group(1)
        self.assertEqual(hosts, [gateway])
        # The service on a socket handed over as systemd hands it.
        act = Activator(command)
        try:
            self.assertEqual(request(act.port, shorten_target("http://%s/bd/1/" % gateway)).status, 200)
            self.assertEqual(request(act.port, shorten_target("http://x.example/sys")).status, 403)
        finally:
            act.stop()
        self.assertEqual([code for code, _ in act.exits], [0])


if __name__ == "__main__":
    harness.main()
