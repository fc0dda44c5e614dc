#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The harness of zorvane-shortlink's tests over real HTTP on loopback, which every
shortlink_*_test.py imports: the running service, raw requests, the stores (SQLite files, and
databases and servers of PostgreSQL) and main(), which reads the command line of every test file:

    shortlink_TOPIC_test.py --binary build/linux/src/shortlink/zorvane-shortlink
        [--install-script build/linux/src/shortlink/cmake_install.cmake --endpoint URL --domain D]
        [--store postgresql --postgres-env build/linux/test-fixtures/postgres.env]
        [--postgres-script tests/shortlink/postgres.sh]
        [TestClass ...]

Every test group starts the real binary on a free port (--port 0; the port is read from the
"listening on" line) with a database in a fresh temporary directory, and stops what it started
even when a test fails. Requests go over raw sockets so that the request target is sent byte for
byte, as the desktop program sends it.

The install script, endpoint and domain (the build's ZORVANE_SHORTLINK_ENDPOINT and
ZORVANE_SHORTLINK_DOMAIN) are for UnitsTest, which installs the service with its systemd units.

The store is SQLite unless --store postgresql is given: then the groups that test what a store
does keep their links in a fresh database of the PostgreSQL server that the env file names
(tests/shortlink/postgres.sh writes it); --postgres-script is for the tests that start servers of
their own (PgServer).
"""

import ctypes
import os
import random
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

BINARY = None
STORE = "sqlite"
POSTGRES = {}  # the env file of the PostgreSQL server: ZV_PG_URI, ZV_PG_BINDIR, ...
INSTALL_SCRIPT = None
POSTGRES_SCRIPT = None  # tests/shortlink/postgres.sh, for servers of a test's own
ENDPOINT = None
DOMAIN = None
SHORTEN = "/app/urlzip/box/json.php"
MARKER = b'({"url":"'
ANSWER = re.compile(rb'^\(\{"url":"http://([^/"]+)/([0-9A-Za-z]+)"\}\)$')


def hand_over(fds):
    """In the child before exec: fds become 3, 4, ... and are inherited, as a service manager
    passes sockets."""
    high = [os.dup(fd) for fd in fds]  # out of the way of the targets first
    for i, fd in enumerate(high):
        os.dup2(fd, 3 + i)
        os.set_inheritable(3 + i, True)
    for fd in high:
        os.close(fd)


def read_env_file(path):
    values = {}
    with open(path) as f:
        for line in f:
            name, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[name] = value
    return values


def psql(uri, sql):
    """Runs sql on the database at uri; returns psql's unaligned output."""
    out = subprocess.run([os.path.join(POSTGRES["ZV_PG_BINDIR"], "psql"), "-X", "-q", "-t", "-A",
                          "-v", "ON_ERROR_STOP=1", "-d", uri, "-c", sql], capture_output=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError("psql failed: %r" % out.stderr)
    return out.stdout.decode()


def new_database(server_uri=None):
    """A fresh, empty PostgreSQL database on the server (the shared one unless given); its URI."""
    server_uri = server_uri or POSTGRES["ZV_PG_URI"]
    name = "zv_%d_%d" % (os.getpid(), random.randrange(10**9))
    psql(server_uri + "/postgres", "CREATE DATABASE %s" % name)
    return server_uri + "/" + name


def new_store(directory, name="links"):
    """Where a test keeps its links: a new SQLite file in directory, or a new PostgreSQL database
    when the tests run against PostgreSQL."""
    if STORE == "postgresql":
        return new_database()
    return os.path.join(directory, name + ".db")


def die_with_parent():
    """In the child before exec: SIGKILL when the test process dies, even when it is killed."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Service:
    """One running zorvane-shortlink."""

    def __init__(self, db, port=0, args=(), env=None, prefix=(), wait=True, admin=True):
        """prefix: a command that runs the service (it must exec it in the end). wait=False: call
        wait_until_listening before using it (to start several at once). admin: with an
        administration listener on a free port (admin_port) unless args give one."""
        self.db = db
        self.proc = subprocess.Popen(
            [*prefix, BINARY, "--listen", "127.0.0.1", "--port", str(port),
             "--store" if db.startswith("postgresql://") else "--db", db,
             *(() if "--admin-listen" in args or not admin else ("--admin-listen", "127.0.0.1:0")), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, preexec_fn=die_with_parent)
        if wait:
            self.wait_until_listening()

    def wait_until_listening(self):
        line = self._read_line(10)
        m = re.match(r"listening on http://127\.0\.0\.1:(\d+)/ \(default domain (\S+),", line)
        if not m:
            self.kill()
            raise AssertionError("no 'listening on' line, got %r; stderr: %r"
                                 % (line, self.proc.stderr.read()))
        self.port = int(m.group(1))
        self.default_domain = m.group(2)
        # The administration listener: the detailed health and the metrics.
        admin = re.search(r", admin http://[^ ]*:(\d+)/\)", line)
        self.admin_port = int(admin.group(1)) if admin else None
        # What the service writes from now on, read in the background.
        self.err = []
        self.out = []
        for stream, into in ((self.proc.stderr, self.err), (self.proc.stdout, self.out)):
            threading.Thread(target=self._drain, args=(stream, into), daemon=True).start()

    @staticmethod
    def _drain(stream, into):
        try:
            for line in stream:
                into.append(line.decode(errors="replace"))
        except (ValueError, OSError):
            pass

    def log(self):
        return "".join(self.err)

    def _read_line(self, timeout):
        result = []
        reader = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        return result[0].decode(errors="replace") if result else ""

    def stop(self, sig=signal.SIGTERM):
        """SIGTERM (or sig); returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("the service did not stop on SIGTERM within 20 s")
        self._close()
        if self.proc.returncode < 0:
            # Ended by a signal of its own making (an abort): what it said last tells why.
            sys.stderr.write("zorvane-shortlink ended by signal %d; its standard error:\n%s\n"
                             % (-self.proc.returncode, self.log()[-4000:]))
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close()

    def _close(self):
        time.sleep(0.05)  # the readers take the last lines
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                try:
                    f.close()
                except (ValueError, OSError):
                    pass


class Reply:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.status_line = lines[0]
        parts = lines[0].split(b" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            self.headers.setdefault(name.strip().lower().decode(), []).append(value.strip())
        self.raw_head = head

    def header(self, name):
        values = self.headers.get(name.lower(), [])
        return values[0].decode("latin-1") if values else None


def raw_request(port, data, timeout=10):
    """Sends data as is and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return Reply(b"".join(chunks))


def request(port, target, method=b"GET", extra=b"", host=None):
    """One request with Connection: close; Host is 127.0.0.1:PORT unless given."""
    if isinstance(target, str):
        target = target.encode()
    host = (host or "127.0.0.1:%d" % port).encode()
    return raw_request(port, method + b" " + target + b" HTTP/1.1\r\nHost: " + host + b"\r\n"
                       + extra + b"Connection: close\r\n\r\n")


def shorten_target(target, domain=None):
    if isinstance(target, str):
        target = target.encode()
    t = SHORTEN.encode() + b"?url=" + target
    if domain is not None:
        t += b"&type=" + (domain.encode() if isinstance(domain, str) else domain)
    return t


class ServiceTest(unittest.TestCase):
    """A service with a fresh database for the whole class."""

    extra_args = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zv-shortlink-test-")
        cls.db = new_store(cls.tmp)
        cls.service = Service(cls.db, args=cls.extra_args)
        cls.port = cls.service.port

    @classmethod
    def tearDownClass(cls):
        try:
            cls.service.kill()
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def shorten(self, target, domain=None):
        r = request(self.port, shorten_target(target, domain))
        self.assertEqual(r.status, 200, r.body)
        m = ANSWER.match(r.body)
        self.assertIsNotNone(m, r.body)
        return m.group(1).decode(), m.group(2).decode()

    def assert_refused(self, r, status=400):
        self.assertEqual(r.status, status, r.raw_head + r.body)
        self.assertNotIn(MARKER, r.body)


# The front ends of the PostgreSQL tests: services on one database, serving this default domain.
FRONT_END_DOMAIN = "go.example"


class PgServer:
    """A PostgreSQL server of a test's own (tests/shortlink/postgres.sh), made from the fixture's
    template cluster, in a directory beside it."""

    def __init__(self, replica_of=None):
        parent = os.path.dirname(POSTGRES["ZV_PG_TEMPLATE"])
        self.dir = tempfile.mkdtemp(prefix="own-", dir=parent)
        if replica_of:
            self._script("replica", self.dir, replica_of.dir)
        else:
            self._script("start", self.dir)
        self.env = read_env_file(os.path.join(self.dir, "env"))
        self.uri = self.env["ZV_PG_URI"]
        self.password = self.env["ZV_PG_PASSWORD"]

    def _script(self, *args):
        out = subprocess.run(["bash", POSTGRES_SCRIPT, *args], capture_output=True, timeout=120,
                             env=dict(os.environ, ZV_PG_TEMPLATE=POSTGRES["ZV_PG_TEMPLATE"]))
        if out.returncode != 0:
            raise AssertionError("postgres.sh %s failed: %s" % (args[0], out.stderr.decode()))

    def restart(self, mode):
        self._script("restart", self.dir, mode)

    def halt(self):
        self._script("halt", self.dir)

    def resume(self):
        self._script("resume", self.dir)

    def stop(self):
        try:
            self._script("stop", self.dir)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def front_end(db, *args, port=0, env=None, wait=True):
    return Service(db, port=port, args=("--default-domain", FRONT_END_DOMAIN, *args), env=env, wait=wait)


def wait_for(what, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.1)
    return what()


def shorten(port, target):
    """(status, code or None) of one creation on its own connection; status 0 when the service
    could not be reached or the connection ended without an answer."""
    try:
        r = request(port, shorten_target(target), host=FRONT_END_DOMAIN)
    except OSError:
        return 0, None
    m = ANSWER.match(r.body) if r.status == 200 else None
    if r.status == 200 and not m:
        raise AssertionError("200 without a link: %r" % r.body)
    if r.status != 200 and MARKER in r.body:
        raise AssertionError("a refusal with the answer's marker: %r" % r.body)
    return r.status, m.group(2).decode() if m else None


def follow(port, code):
    """(status, Location) of a redirect; status 0 when the service could not be reached."""
    try:
        r = request(port, "/" + code, host=FRONT_END_DOMAIN)
    except OSError:
        return 0, None
    return r.status, r.header("Location")


def main(postgres=False):
    """Reads the command line and runs the tests of the calling file. postgres: the file tests
    what only PostgreSQL does, and needs its store, env file and script."""
    global BINARY, INSTALL_SCRIPT, ENDPOINT, DOMAIN, STORE, POSTGRES, POSTGRES_SCRIPT
    usage = sys.modules["__main__"].__doc__ or __doc__
    args = sys.argv[1:]
    named = {}
    while len(args) >= 2 and args[0] in ("--binary", "--install-script", "--endpoint", "--domain", "--store",
                                         "--postgres-env", "--postgres-script"):
        named[args[0]] = args[1]
        args = args[2:]
    if "--binary" not in named or named.get("--store", "sqlite") not in ("sqlite", "postgresql") or (
            named.get("--store") == "postgresql" and "--postgres-env" not in named):
        sys.exit(usage)
    if postgres and (named.get("--store") != "postgresql" or "--postgres-script" not in named):
        sys.exit(usage)
    STORE = named.get("--store", "sqlite")
    if "--postgres-env" in named:
        POSTGRES = read_env_file(named["--postgres-env"])
    if "--postgres-script" in named:
        POSTGRES_SCRIPT = os.path.abspath(named["--postgres-script"])
    BINARY = os.path.abspath(named["--binary"])
    INSTALL_SCRIPT = named.get("--install-script")
    ENDPOINT = named.get("--endpoint")
    DOMAIN = named.get("--domain")
    unittest.main(argv=[sys.argv[0], "-v", *args])
